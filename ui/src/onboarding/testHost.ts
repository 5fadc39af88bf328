// Test support: the desktop host as the onboarding screens meet it. The firm
// server is the fake firm server over real HTTP on localhost (through the
// host's HTTP plug-in protocol, see firm/testFirm.ts); the back end's engine
// and window commands are answered from a table each test can change, and
// every call is recorded in order.
import type { FakeFirmOptions } from "../../../tests/fake-firm/server.mjs";
import { startTestHost, type TestHost } from "../firm/testFirm";
import { setTransport, type CommandArgs, type Transport } from "../ipc/transport";

export const SERVER_DEVICE = "SRVDEV1-AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG";
export const MY_DEVICE = "MYDEVIC-1111111-2222222-3333333-4444444-5555555-6666666-7777777";
export const USER = { email: "laura@gestoria.test", password: "secret pass " };
export const IDENTITY = {
  deviceId: SERVER_DEVICE,
  addresses: ["tcp://127.0.0.1:22001"],
  folderId: "empreses-1",
  folderLabel: "EMPRESES",
};

export type Answer = (args: CommandArgs) => unknown;

export interface OnboardingHost extends TestHost {
  /** Every call the page made, in order, firm HTTP plumbing left out. */
  calls: { cmd: string; args: CommandArgs }[];
  on(cmd: string, answer: Answer | unknown): OnboardingHost;
  /** Makes `cmd` fail with the back end's error text. */
  fail(cmd: string, text: string): OnboardingHost;
  /** Leaves `cmd` unanswered until `release` is called. */
  hold(cmd: string): { release(value?: unknown): void };
  callsTo(cmd: string): CommandArgs[];
  /** The names of the calls, firm HTTP plumbing left out. */
  names(): string[];
  /** Hands a call to the host underneath (the firm's HTTP plug-in and session commands). */
  passOn: Transport;
}

export async function startOnboardingHost(options: FakeFirmOptions = {}): Promise<OnboardingHost> {
  const base = await startTestHost({
    ...options,
    seed: {
      firm: { name: "Gestoria Puig" },
      users: [{ email: USER.email, password: USER.password }],
      serverIdentity: IDENTITY,
      ...options.seed,
    },
  });
  const answers = new Map<string, Answer>();
  const own: Record<string, unknown> = {
    ui_ready: null,
    ui_log: null,
    ui_activity: null,
    set_ui_busy: null,
    window_visible: true,
    sync_overview: { state: "upToDate", toDownload: 0, toUpload: 0, problems: 0, currentFile: null, folderPath: null, folderId: null, checkedAt: 1 },
    st_ensure_running: null,
    st_my_id: MY_DEVICE,
    st_set_device_name: null,
    st_add_server_device: null,
    st_upsert_folder: null,
    st_folder_status: { state: "idle", completion: 100, needBytes: 0, globalBytes: 0, paused: false },
    st_disconnect: null,
    update_now: null,
    "plugin:os|hostname": "portatil-laura",
    "plugin:path|resolve_directory": "/home/laura/Documents",
    "plugin:path|join": ({ paths }: CommandArgs) => (paths as string[]).join("/"),
    "plugin:dialog|open": null,
    "plugin:autostart|enable": null,
  };
  for (const [cmd, value] of Object.entries(own)) answers.set(cmd, typeof value === "function" ? (value as Answer) : () => value);

  const firmTransport: Transport = setTransport(async () => null);
  const host = base as OnboardingHost;
  host.calls = [];
  host.on = (cmd, answer) => {
    answers.set(cmd, typeof answer === "function" ? (answer as Answer) : () => answer);
    return host;
  };
  host.fail = (cmd, text) =>
    host.on(cmd, () => {
      throw text;
    });
  host.hold = (cmd) => {
    let release: (value?: unknown) => void = () => undefined;
    const gate = new Promise<unknown>((resolve) => (release = resolve));
    answers.set(cmd, () => gate);
    return { release: (value) => release(value ?? null) };
  };
  host.callsTo = (cmd) => host.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  host.names = () => host.calls.map((call) => call.cmd);
  host.passOn = firmTransport;
  setTransport(async (cmd, args) => {
    if (!cmd.startsWith("plugin:http|")) host.calls.push({ cmd, args });
    const answer = answers.get(cmd);
    return answer ? answer(args) : firmTransport(cmd, args);
  });
  return host;
}
