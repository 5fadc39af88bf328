import { AppRoot } from "./app/Root";

/** The interface: the root decides which screen the window shows. */
export function App() {
  return <AppRoot />;
}
