// Host services the settings use besides those the onboarding already reaches.
import { invokePlugin } from "../ipc/transport";

export { appVersion, enableLaunchAtLogin, pickDirectory, updateNow } from "../onboarding/host";

export async function isLaunchAtLoginEnabled(): Promise<boolean> {
  return (await invokePlugin<unknown>("autostart", "is_enabled")) === true;
}

export function disableLaunchAtLogin(): Promise<unknown> {
  return invokePlugin("autostart", "disable");
}

/** Ends the application; the back end stops the engine on its way out. */
export function exitApplication(): Promise<unknown> {
  return invokePlugin("process", "exit", { code: 0 });
}
