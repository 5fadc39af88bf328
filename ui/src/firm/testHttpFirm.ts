// Test support: a firm server answering at the HTTP boundary of the firm
// client, behind a fake desktop host that holds a valid session. Everything
// between a component and the wire (api, client, tokens, transport) is the
// real code.
import { FakeHost, installFakeHost } from "../ipc/fakeHost";
import { saveConnection } from "./connection";
import { setHttpSender, type HttpRequest, type HttpResponse } from "./http";

export const FIRM_SERVER = "https://firm.example.test";

export interface FirmRequest {
  method: string;
  path: string;
  query: URLSearchParams;
  body: unknown;
  /** Settles a held request. */
  answer(status: number, body?: unknown): void;
  /** Fails a held request the way a dropped connection does. */
  drop(text?: string): void;
}

export type FirmRoute = (request: FirmRequest) => { status: number; body?: unknown } | "hold" | "drop";

export class TestFirm {
  readonly requests: FirmRequest[] = [];
  readonly host: FakeHost;
  private readonly routes = new Map<string, FirmRoute>();

  constructor() {
    const inAnHour = new Date(Date.now() + 3_600_000).toISOString();
    const tokens = { accessToken: { token: "access", expiration: inAnHour }, refreshToken: { token: "refresh", expiration: inAnHour } };
    this.host = installFakeHost()
      .on("tokens_load", JSON.stringify(tokens))
      .on("tokens_save", null)
      .on("tokens_clear", null)
      .on("open_synced_file", null)
      .on("reveal_synced_file", null)
      .on("open_sync_folder", null);
    saveConnection({ server: FIRM_SERVER, firm: { name: "Gestoria Prova" } });
    setHttpSender((request) => this.receive(request));
  }

  /** Answers "METHOD /path" (no query) with a fixed answer or a function of the request. */
  on(route: string, answer: FirmRoute | { status: number; body?: unknown }): this {
    this.routes.set(route, typeof answer === "function" ? answer : () => answer);
    return this;
  }

  to(route: string): FirmRequest[] {
    return this.requests.filter((request) => `${request.method} ${request.path}` === route);
  }

  busyFlags(): boolean[] {
    return this.host.callsTo("set_ui_busy").map((call) => call.args.busy as boolean);
  }

  private receive(request: HttpRequest): Promise<HttpResponse> {
    const url = new URL(request.url);
    return new Promise<HttpResponse>((resolve, reject) => {
      const firmRequest: FirmRequest = {
        method: request.method,
        path: url.pathname,
        query: url.searchParams,
        body: request.body === undefined ? undefined : JSON.parse(request.body),
        answer: (status, body) =>
          resolve({ status, statusText: status < 300 ? "OK" : "Error", body: body === undefined ? "" : JSON.stringify(body) }),
        drop: (text = "error sending request: connection refused") => reject(text),
      };
      this.requests.push(firmRequest);
      const route = this.routes.get(`${request.method} ${url.pathname}`);
      if (!route) {
        firmRequest.answer(404, { message: "Not found", code: "NOT_FOUND" });
        return;
      }
      const outcome = route(firmRequest);
      if (outcome === "hold") return;
      if (outcome === "drop") firmRequest.drop();
      else firmRequest.answer(outcome.status, outcome.body);
    });
  }
}
