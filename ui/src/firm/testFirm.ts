// Test support: the page's calls answered as the desktop host answers them,
// with the firm server played by the fake firm server over real HTTP on
// localhost. The host's HTTP plug-in protocol (fetch, fetch_send,
// fetch_read_body) is followed exactly, so the client's own sender runs.
import { startFakeFirm, type FakeFirm, type FakeFirmOptions } from "../../../tests/fake-firm/server.mjs";
import { setTransport, webkitTransport, type CommandArgs } from "../ipc/transport";
import { resetAnalyticsForTests } from "./analytics";
import { hostHttp, setHttpSender } from "./http";
import { clearConnection, saveConnection } from "./connection";

export const APP_VERSION = "1.2.0";

export interface TestHost {
  firm: FakeFirm;
  /** The keychain entry as the back end holds it (null: none). */
  keychain: string | null;
  /** Every command the page sent, in order (plug-in HTTP calls included). */
  commands: { cmd: string; args: CommandArgs }[];
  /** Answers of "tokens_load" are held this long, with the value read when asked. */
  tokenLoadDelayMs: number;
  appVersion: unknown;
  pendingLink: string | null;
  /** Stores a connection to the fake firm (optionally under a suffix). */
  connect(suffix?: string): void;
  /** Logs a user in on the server side and stores the issued pair as the page would. */
  seedSession(email: string, expirations?: { access?: string; refresh?: string }): { access: string; refresh: string };
  close(): Promise<void>;
}

interface Pending {
  status: number;
  statusText: string;
  body: string;
}

export async function startTestHost(options: FakeFirmOptions = {}): Promise<TestHost> {
  const firm = await startFakeFirm(options);
  const fetches = new Map<number, Promise<Pending>>();
  let nextRid = 1;

  const host: TestHost = {
    firm,
    keychain: null,
    commands: [],
    tokenLoadDelayMs: 0,
    appVersion: APP_VERSION,
    pendingLink: null,
    connect(suffix = "") {
      saveConnection({ server: `${firm.url}${suffix}`, firm: { name: String(firm.control.state.firm.name) } });
    },
    seedSession(email, expirations = {}) {
      const issued = firm.control.issueTokens(email);
      host.keychain = JSON.stringify({
        accessToken: { token: issued.accessToken.value, expiration: expirations.access ?? issued.accessToken.expiresAt },
        refreshToken: {
          token: issued.refreshToken.value,
          expiration: expirations.refresh ?? issued.refreshToken.expiresAt,
        },
      });
      return { access: issued.accessToken.value, refresh: issued.refreshToken.value };
    },
    async close() {
      setTransport(webkitTransport);
      clearConnection();
      await firm.close();
    },
  };

  const commands: Record<string, (args: CommandArgs) => unknown> = {
    tokens_save: ({ json }) => {
      host.keychain = String(json);
      return null;
    },
    tokens_load: async () => {
      const value = host.keychain;
      if (host.tokenLoadDelayMs > 0) await new Promise((r) => setTimeout(r, host.tokenLoadDelayMs));
      return value;
    },
    tokens_clear: () => {
      host.keychain = null;
      return null;
    },
    take_connect_link: () => {
      const link = host.pendingLink;
      host.pendingLink = null;
      return link;
    },
    ui_log: () => null,
    "plugin:app|version": () => {
      if (host.appVersion instanceof Error) throw host.appVersion.message;
      return host.appVersion;
    },
    "plugin:http|fetch": ({ clientConfig }) => {
      const config = clientConfig as { method: string; url: string; headers: [string, string][]; data?: string };
      const url = new URL(config.url);
      // The window may reach plain http on "localhost" only.
      if (url.protocol === "http:" && url.hostname !== "localhost") {
        throw `url not allowed on the configured scope: ${config.url}`;
      }
      const rid = nextRid++;
      fetches.set(
        rid,
        fetch(config.url, { method: config.method, headers: config.headers, body: config.data }).then(
          async (response) => ({ status: response.status, statusText: response.statusText, body: await response.text() }),
          (error: unknown) => Promise.reject(`error sending request: ${String(error)}`),
        ),
      );
      return rid;
    },
    "plugin:http|fetch_send": async ({ rid }) => {
      const answer = await fetches.get(rid as number);
      if (!answer) throw `unknown request id ${String(rid)}`;
      return { status: answer.status, statusText: answer.statusText, url: "", headers: [], rid };
    },
    "plugin:http|fetch_read_body": async ({ rid }) => {
      const answer = await fetches.get(rid as number);
      fetches.delete(rid as number);
      if (!answer) throw `unknown request id ${String(rid)}`;
      return answer.body;
    },
  };

  setTransport(async (cmd, args) => {
    host.commands.push({ cmd, args });
    const handler = commands[cmd];
    if (!handler) throw `unknown command ${cmd}`;
    return handler(args);
  });
  setHttpSender(hostHttp);
  resetAnalyticsForTests();
  clearConnection();
  return host;
}

/** An ISO instant `ms` from now. */
export function inMs(ms: number): string {
  return new Date(Date.now() + ms).toISOString();
}
