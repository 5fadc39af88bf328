// A stand-in for the desktop host, speaking the same wire format as the real
// one: it receives `{cmd, args}` texts through a fake script message handler
// and answers with `{"ok": ...}` / `{"err": ...}` texts. Tests install it on
// the window so that every call goes through the real transport.
import { deliverEvent, setTransport, webkitTransport, type CommandArgs } from "./transport";

export type FakeHandler = (args: CommandArgs) => unknown;

export interface FakeCall {
  cmd: string;
  args: CommandArgs;
  /** Settles a held call with a result. */
  resolve(value: unknown): void;
  /** Settles a held call with an error text. */
  reject(text: string): void;
}

export class FakeHost {
  readonly calls: FakeCall[] = [];
  private readonly handlers = new Map<string, FakeHandler>();
  private readonly held = new Set<string>();

  /** Answers `cmd` with the handler's value; a thrown value becomes the error. */
  on(cmd: string, handler: FakeHandler | unknown): this {
    this.handlers.set(cmd, typeof handler === "function" ? (handler as FakeHandler) : () => handler);
    return this;
  }

  /** Makes `cmd` fail with `text`. */
  fail(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw text;
    });
  }

  /** Leaves every later call of `cmd` pending until the test settles it. */
  hold(cmd: string): this {
    this.held.add(cmd);
    return this;
  }

  callsTo(cmd: string): FakeCall[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }

  /** Sends an event to the page as the host does. */
  emit(name: string, payload: unknown): void {
    const receiver = window.__cavendrelEvent ?? deliverEvent;
    receiver(name, payload);
  }

  /** The script message handler the page posts to. */
  readonly postMessage = (message: string): Promise<string> => {
    const { cmd, args } = JSON.parse(message) as { cmd: string; args: CommandArgs };
    return new Promise<string>((resolveReply) => {
      let settled = false;
      const call: FakeCall = {
        cmd,
        args,
        resolve: (value) => {
          if (settled) return;
          settled = true;
          resolveReply(JSON.stringify({ ok: value === undefined ? null : value }));
        },
        reject: (text) => {
          if (settled) return;
          settled = true;
          resolveReply(JSON.stringify({ err: text }));
        },
      };
      this.calls.push(call);
      if (this.held.has(cmd)) return;
      const handler = this.handlers.get(cmd);
      if (!handler) {
        call.reject(`unknown command ${cmd}`);
        return;
      }
      try {
        call.resolve(handler(args));
      } catch (error) {
        call.reject(typeof error === "string" ? error : String(error));
      }
    });
  };

  /** Puts this host behind `window.webkit.messageHandlers.ipc`. */
  install(): this {
    window.webkit = { messageHandlers: { ipc: { postMessage: this.postMessage } } };
    setTransport(webkitTransport);
    return this;
  }
}

/** Installs a fresh fake host that answers the commands every page sends. */
export function installFakeHost(): FakeHost {
  return new FakeHost()
    .on("ui_ready", null)
    .on("ui_log", null)
    .on("ui_activity", null)
    .on("set_ui_busy", null)
    .install();
}
