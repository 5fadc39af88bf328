import { useEffect } from "react";
import { stEnsureRunning, uiLog, uiReady, useActivityReport } from "./ipc/ipcBridge";
import { StartScreen } from "./StartScreen";

export function App() {
  useActivityReport();
  useEffect(() => {
    // The window stays hidden until the interface says it can be shown.
    const timer = setTimeout(() => void uiReady(), 0);
    return () => clearTimeout(timer);
  }, []);
  useEffect(() => {
    // The engine starts only when the interface asks for it; the start-up health check is the
    // first to ask.
    stEnsureRunning().catch((e: unknown) => void uiLog("warn", `engine: ${String(e)}`));
  }, []);
  return <StartScreen />;
}
