// The root of the interface as plain state: which top-level screen shows, the
// session check and boot, the background health and version checks, connect
// links, disconnecting and switching account. The root component only draws it.
import { getServerIdentity } from "../firm/api";
import {
  ApiError,
  UpdateRequiredError,
  connectWithCode,
  fetchServerHello,
  hasUsableSession,
  logout,
  recheckServer,
} from "../firm/client";
import {
  clearConnection,
  connectedFirmName,
  isSameServer,
  loadConnection,
  parseConnectLink,
  watchConnectLinks,
  type Connection,
  type ConnectLink,
} from "../firm/connection";
import { serverAddresses, stAddServerDevice, stDisconnect, stEnsureRunning, stFolderStatus, uiLog, uiReady } from "../ipc/ipcBridge";
import { isNotFound } from "../ipc/hostError";
import { failureText } from "../ipc/transport";
import { fillTemplate, TextCatalog } from "../text/catalog";
import { appVersion, hostName } from "../ipc/host";
import { clearSetupConfig, loadSetupConfig, type SetupConfig } from "../shared/setupStore";

export type RootScreen = "loading" | "login" | "setup" | "main" | "update";

export type ConnectDialogState =
  | { kind: "none" }
  | { kind: "working" }
  | { kind: "error"; message: string }
  /** A link to a server this computer is not connected to waits for the user's word. */
  | { kind: "confirm"; firm: string; server: string };

export interface RootState {
  screen: RootScreen;
  config: SetupConfig | null;
  connection: Connection | null;
  dialog: ConnectDialogState;
  requiredVersion: string;
}

export type HealthOutcome = "ok" | "folderMissing";

/** Starts or adopts the engine and checks it still has the configured folder. */
export async function healthCheck(config: SetupConfig): Promise<HealthOutcome> {
  try {
    await stEnsureRunning();
  } catch (error) {
    void uiLog("warn", `syncthing did not start: ${failureText(error)}`);
    return "ok";
  }
  try {
    await stFolderStatus(config.folderId);
  } catch (error) {
    if (isNotFound(error)) {
      void uiLog("warn", `syncthing has no folder ${config.folderId}; setting up again`);
      return "folderMissing";
    }
  }
  try {
    const identity = await getServerIdentity();
    // Only the server device this computer was paired with gets its addresses refreshed.
    if (identity.deviceId === config.serverDeviceId) {
      await stAddServerDevice(identity.deviceId, serverAddresses(identity.addresses), connectedFirmName());
    }
  } catch {
    // The firm server's answer only refreshes addresses; the folder is fine.
  }
  return "ok";
}

const NO_DIALOG: ConnectDialogState = { kind: "none" };

export class RootController {
  private state: RootState;
  private readonly listeners = new Set<() => void>();
  private readyTimer: ReturnType<typeof setTimeout> | null = null;
  /** Counts connect links, so that the answer for an older link does not overwrite a newer one. */
  private linkTurn = 0;
  /**
   * Counts links redeemed. A failure of a link that was under way when another
   * one connected is old news: the same link opened twice spends its code on
   * the first, and the second's refusal must not hide that connection.
   */
  private connections = 0;
  private pendingLink: ConnectLink | null = null;
  private stopLinks: (() => void) | null = null;

  constructor() {
    this.state = { screen: "loading", config: null, connection: loadConnection(), dialog: NO_DIALOG, requiredVersion: "" };
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getState = (): RootState => this.state;

  private set(patch: Partial<RootState>): void {
    const before = this.state.screen;
    this.state = { ...this.state, ...patch };
    if (patch.screen !== undefined && patch.screen !== before && patch.screen !== "loading") this.scheduleReady();
    for (const listener of [...this.listeners]) listener();
  }

  /** The back end shows the window only once the first screen other than "loading" is decided. */
  private scheduleReady(): void {
    if (this.readyTimer !== null) clearTimeout(this.readyTimer);
    this.readyTimer = setTimeout(() => {
      this.readyTimer = null;
      void uiReady();
    }, 0);
  }

  /** The session check and the connect-link watcher; gives the action that stops the watcher. */
  start(): () => void {
    void this.checkSession();
    this.stopLinks = watchConnectLinks((link) => void this.handleConnectLink(link));
    return () => {
      this.stopLinks?.();
      this.stopLinks = null;
      if (this.readyTimer !== null) clearTimeout(this.readyTimer);
      this.readyTimer = null;
    };
  }

  private async checkSession(): Promise<void> {
    let usable = false;
    try {
      usable = await hasUsableSession();
    } catch (error) {
      void uiLog("warn", `session check failed: ${failureText(error)}`);
    }
    if (usable) this.boot();
    else this.set({ screen: "login" });
  }

  readonly boot = (): void => {
    const connection = loadConnection();
    const config = loadSetupConfig();
    if (!config) {
      this.set({ connection, screen: "setup" });
      return;
    }
    this.set({ connection, config, screen: "main" });
    void this.versionCheck();
    void this.folderCheck(config);
  };

  private async versionCheck(): Promise<void> {
    try {
      const refreshed = await recheckServer(await appVersion());
      if (refreshed) this.set({ connection: refreshed });
    } catch (error) {
      if (error instanceof UpdateRequiredError) this.showUpdateScreen(error.minAppVersion);
    }
  }

  private async folderCheck(config: SetupConfig): Promise<void> {
    if ((await healthCheck(config)) !== "folderMissing") return;
    clearSetupConfig();
    this.set({ config: null, screen: "setup" });
  }

  readonly showUpdateScreen = (version: string): void => {
    this.set({ requiredVersion: version, screen: "update" });
  };

  readonly handleConnectLink = async (text: string): Promise<void> => {
    const link = parseConnectLink(text);
    if (!link) {
      void uiLog("warn", "connect: ignored a malformed link");
      return;
    }
    const turn = ++this.linkTurn;
    this.pendingLink = null;
    const stored = loadConnection();
    const sameServer = stored !== null && isSameServer(stored.server, link.server);
    if (stored && !sameServer && loadSetupConfig()) {
      this.set({ dialog: { kind: "error", message: fillTemplate(TextCatalog.connect.otherFirm, { firm: stored.firm.name }) } });
      return;
    }
    if (sameServer) {
      await this.redeem(link, turn);
      return;
    }
    // A link names its own server: before a one-time code is handed to a
    // server this computer does not know, the user sees whose server it is.
    this.set({ dialog: { kind: "working" } });
    let firm: string;
    try {
      firm = (await fetchServerHello(link.server)).firm.name;
    } catch (error) {
      if (turn !== this.linkTurn) return;
      void uiLog("warn", `connect: ${failureText(error)}`);
      this.set({ dialog: { kind: "error", message: TextCatalog.connect.unreachable } });
      return;
    }
    if (turn !== this.linkTurn) return;
    this.pendingLink = link;
    this.set({ dialog: { kind: "confirm", firm, server: link.server } });
  };

  /** The user accepted the server of the link the dialog shows. */
  readonly confirmConnect = (): void => {
    const link = this.pendingLink;
    if (!link || this.state.dialog.kind !== "confirm") return;
    this.pendingLink = null;
    void this.redeem(link, this.linkTurn);
  };

  private async redeem(link: ConnectLink, turn: number): Promise<void> {
    this.set({ dialog: { kind: "working" } });
    const connectionsBefore = this.connections;
    let deviceName: string | null = loadSetupConfig()?.deviceName || null;
    if (!deviceName) deviceName = await hostName().catch(() => null);
    try {
      const connection = await connectWithCode(link.server, link.code, deviceName || null, await appVersion());
      // Tokens and connection are stored by now, whichever link came later:
      // the screen follows what is stored.
      this.connections += 1;
      this.set({ connection, dialog: NO_DIALOG });
      this.boot();
    } catch (error) {
      if (turn !== this.linkTurn) return;
      if (this.connections !== connectionsBefore) {
        void uiLog("warn", `connect: a link failed after another had connected: ${failureText(error)}`);
        return;
      }
      if (error instanceof UpdateRequiredError) {
        this.set({ dialog: NO_DIALOG });
        this.showUpdateScreen(error.minAppVersion);
        return;
      }
      if (error instanceof ApiError) {
        void uiLog("warn", `connect: ${error.status} ${error.code ?? ""}`);
        this.set({ dialog: { kind: "error", message: error.message } });
      } else {
        void uiLog("warn", `connect: ${failureText(error)}`);
        this.set({ dialog: { kind: "error", message: TextCatalog.connect.failed } });
      }
    }
  }

  /** Closes the dialog; a confirmation left open this way redeems nothing. */
  readonly closeDialog = (): void => {
    if (this.state.dialog.kind === "working") return;
    this.pendingLink = null;
    this.set({ dialog: NO_DIALOG });
  };

  readonly setupCompleted = (config: SetupConfig): void => {
    this.set({ config, connection: loadConnection(), screen: "main" });
  };

  readonly sessionExpired = (): void => {
    this.set({ screen: "login" });
  };

  readonly configChanged = (config: SetupConfig): void => {
    this.set({ config });
  };

  readonly reconfigure = (): void => {
    this.set({ config: null, screen: "setup" });
  };

  readonly switchAccount = async (): Promise<void> => {
    await logout().catch((error: unknown) => void uiLog("warn", `logout: ${failureText(error)}`));
    this.set({ config: null, screen: "login" });
  };

  readonly disconnectComputer = async (): Promise<void> => {
    const config = loadSetupConfig();
    await logout();
    try {
      await stDisconnect(config?.folderId ?? null, config?.serverDeviceId ?? null);
    } catch (error) {
      void uiLog("warn", `disconnect: ${failureText(error)}`);
    }
    clearSetupConfig();
    clearConnection();
    this.set({ config: null, connection: null, screen: "login" });
  };
}
