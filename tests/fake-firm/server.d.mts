// Types of the fake firm server's module API, for the interface's TypeScript tests.

export interface FakeFirmRequest {
  method: string;
  path: string;
  query: Record<string, string>;
  search: string;
  headers: Record<string, string | string[] | undefined>;
  bearer: string | null;
  body: unknown;
  rawBody: string;
  at: number;
}

export interface FakeFirmInjection {
  method?: string | null;
  path: string;
  status?: number;
  body?: unknown;
  delayMs?: number;
  times?: number | null;
}

export interface FakeFirmIssuedTokens {
  accessToken: { value: string; expiresAt: string };
  refreshToken: { value: string; expiresAt: string };
}

export type FakeFirmSeed = Record<string, unknown>;

export interface FakeFirmControl {
  seed(seed: FakeFirmSeed): void;
  readonly state: Record<string, any>;
  setFirm(firm: Record<string, unknown>, minAppVersion?: string | null): void;
  setMinAppVersion(version: string | null): void;
  setMounts(mounts: string[]): void;
  addUser(user: Record<string, unknown>): void;
  setUser(email: string, changes: Record<string, unknown>): void;
  addConnectCode(code: string, email: string, extra?: Record<string, unknown>): void;
  setServerIdentity(identity: Record<string, unknown> | null): void;
  addDevice(device: Record<string, unknown>): void;
  addFileEvent(event: Record<string, unknown>): Record<string, unknown>;
  setFileStatus(path: string, status: Record<string, unknown> | null): void;
  setWaiting(batches: Record<string, unknown>[]): void;
  setSettings(settings: Record<string, unknown>): void;
  addWorkspace(workspace: Record<string, unknown>): void;
  setArchivePolicy(policy: Record<string, unknown>): void;
  setArchivedChildren(folderId: string, children: Record<string, unknown>): void;
  setTokenLifetimes(lifetimes: { accessTtlMs?: number; refreshTtlMs?: number }): void;
  setClock(clock: { now?: number | string | null; offsetMs?: number }): void;
  now(): number;
  issueTokens(email: string): FakeFirmIssuedTokens;
  inject(injection: FakeFirmInjection): FakeFirmInjection;
  clearInjections(): void;
  override(method: string | null, path: string, handler: (answer: any, request: FakeFirmRequest) => unknown): () => void;
  clearOverrides(): void;
  requests(): FakeFirmRequest[];
  requestsTo(method: string | null, path: string): FakeFirmRequest[];
  clearRequests(): void;
  waitForRequest(method: string | null, path: string, timeoutMs?: number): Promise<FakeFirmRequest>;
  moves(): unknown[];
  notices(): { workspaceId: string; fileIds: string[]; at: string }[];
  analytics(): { events: unknown[]; client: unknown }[];
}

export interface FakeFirmOptions {
  seed?: FakeFirmSeed;
  port?: number;
  host?: string;
  accessTtlMs?: number;
  refreshTtlMs?: number;
  mounts?: string[];
}

export interface FakeFirm {
  url: string;
  port: number;
  control: FakeFirmControl;
  requests: FakeFirmRequest[];
  close(): Promise<void>;
}

export function startFakeFirm(options?: FakeFirmOptions): Promise<FakeFirm>;
