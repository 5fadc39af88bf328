import { AppRoot } from "./onboarding/Root";

/** The interface: the root decides which screen the window shows. */
export function App() {
  return <AppRoot />;
}
