import type { SetupConfig } from "../onboarding/setupStore";

export interface MainShellProps {
  config: SetupConfig;
  /** The connected firm's name, or "". */
  firm: string;
  onSessionExpired: () => void;
  onConfigChange: (config: SetupConfig) => void;
  /** The root's disconnect; rejects when it could not finish. */
  onDisconnect: () => Promise<void>;
  /** Back to the setup wizard, keeping the session. */
  onReconfigure: () => void;
}

export function MainShell(_props: MainShellProps) {
  return <div className="h-full" />;
}
