import { useEffect } from "react";
import { uiReady, useActivityReport } from "./ipc/ipcBridge";
import { StartScreen } from "./StartScreen";

export function App() {
  useActivityReport();
  useEffect(() => {
    // The window stays hidden until the interface says it can be shown.
    const timer = setTimeout(() => void uiReady(), 0);
    return () => clearTimeout(timer);
  }, []);
  return <StartScreen />;
}
