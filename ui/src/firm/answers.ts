// The shapes of the firm server's answers, checked where they enter. The
// server is outside this application: a record that is not what the screens
// expect is left out (and logged once per call), so that nothing is drawn
// half-broken; an answer that is not the call's shape at all fails like a
// failed request. Only the fields the interface reads are checked; other keys
// pass through untouched.
import * as z from "zod/mini";
import { uiLog } from "../ipc/ipcBridge";
import { TextCatalog } from "../text/catalog";
import { ApiError } from "./errors";

/** An answer of the firm server that is not the shape of its call. */
export class MalformedAnswerError extends ApiError {
  /** The call, as "METHOD /path". */
  readonly endpoint: string;
  /** What is wrong with it, for the log. */
  readonly problem: string;

  constructor(endpoint: string, problem: string) {
    super(0, TextCatalog.common.error);
    this.endpoint = endpoint;
    this.problem = problem;
  }
}

// ---- building blocks ----------------------------------------------------------

const text = z.string();
const time = z.string().check(z.refine((value) => !Number.isNaN(Date.parse(value)), "not a date-time"));
const rootedPath = z.string().check(z.refine((value) => value.startsWith("/"), "not a /-rooted path"));
const byteCount = z.number().check(z.gte(0));
const flag = z.boolean();

// The records a list drops while one answer is checked. Checking is
// synchronous, so one slot serves every call.
let droppedNow: { record: unknown; problem: string }[] | null = null;

/** A list whose malformed records are left out, one by one. */
function recordList<T extends z.ZodMiniType>(record: T) {
  return z.pipe(
    z.array(z.unknown()),
    z.transform((items) => {
      const kept: z.output<T>[] = [];
      for (const item of items) {
        const checked = record.safeParse(item);
        if (checked.success) kept.push(checked.data);
        else droppedNow?.push({ record: item, problem: problemOf(checked.error) });
      }
      return kept;
    }),
  );
}

/** An object mapping texts to records, whose malformed records are left out. */
function recordMap<T extends z.ZodMiniType>(record: T) {
  return z.pipe(
    z.record(z.string(), z.unknown()),
    z.transform((entries) => {
      const kept: Record<string, z.output<T>> = {};
      for (const [key, item] of Object.entries(entries)) {
        const checked = record.safeParse(item);
        if (checked.success) kept[key] = checked.data;
        else droppedNow?.push({ record: { [key]: item }, problem: problemOf(checked.error) });
      }
      return kept;
    }),
  );
}

// ---- records ---------------------------------------------------------------------

const emailDelivery = z.looseObject({
  statuses: z.array(
    z.looseObject({ key: z.enum(["enqueued", "sent", "delivered", "opened", "error"]), timestamp: time }),
  ),
});

export const serverIdentity = z.looseObject({
  deviceId: text,
  addresses: z.nullish(z.array(text)),
  folderId: text,
  folderLabel: text,
});

const registeredDevice = z.looseObject({ _id: text, syncthingId: text });

const fileEvent = z.looseObject({
  identifier: text,
  action: z.enum(["added", "modified", "deleted"]),
  fileId: text,
  fileName: text,
  filePath: rootedPath,
  workspaceId: z.nullish(text),
  actorName: z.nullish(text),
  createdAt: time,
  notifications: z.array(emailDelivery),
});

const serverFileStatus = z.looseObject({
  workspaceId: z.nullish(text),
  fileId: text,
  notification: z.nullish(
    z.looseObject({
      state: z.enum(["pending", "notified", "not_notified"]),
      reason: z.nullish(text),
      backlog: flag,
    }),
  ),
  emails: z.array(emailDelivery),
  addedAt: z.nullish(time),
  addedBy: z.nullish(text),
});

const pendingNotice = z.looseObject({
  workspaceId: text,
  files: z.array(
    z.looseObject({ fileId: text, path: rootedPath, addedAt: z.nullish(time), addedBy: z.nullish(text) }),
  ),
  dueAt: time,
  startedAt: time,
  pausedUntil: z.nullish(time),
});

const noticeRecipient = z.looseObject({ name: text, email: text });

const archivedFolder = z.looseObject({ path: rootedPath, folderId: text, sizeBytes: byteCount });

const availability = z.looseObject({ folderId: text, until: z.nullable(time), expired: flag });

const issuedToken = z.looseObject({ value: z.string().check(z.minLength(1)), expiresAt: text });

// ---- answers ---------------------------------------------------------------------

export const answers = {
  serverIdentity,
  devices: recordList(registeredDevice),
  fileEventPage: z.looseObject({
    items: recordList(fileEvent),
    pagination: z.looseObject({ nextPage: z.nullable(z.number()) }),
  }),
  serverStatus: z.looseObject({ items: recordMap(serverFileStatus) }),
  // Anything but `clientMail.enabled` exactly true reads as disabled.
  firmSettings: z.looseObject({ clientMail: z.nullish(z.looseObject({ enabled: z.unknown() })) }),
  notifyPreview: z.looseObject({ recipients: recordList(noticeRecipient) }),
  notifyResult: z.looseObject({ files: byteCount, recipients: recordList(noticeRecipient) }),
  waitingNotices: z.looseObject({ items: recordList(pendingNotice) }),
  // A result outside the known ones is the caller's to handle.
  sendNowResult: z.looseObject({ result: text, reason: z.nullish(text) }),
  // The policy decides what is deleted from this computer and what comes
  // back: it is taken whole or not at all, never with records left out.
  archivePolicy: z.looseObject({
    // Compared for equality only; a policy without one is still a policy.
    version: z.unknown(),
    now: z.nullish(time),
    archived: z.array(archivedFolder),
    availability: z.array(availability),
  }),
  archivedChildren: z.looseObject({
    folders: recordList(z.looseObject({ name: text, folderId: text, sizeBytes: byteCount })),
    files: recordList(
      z.looseObject({ fileId: text, name: text, size: byteCount, contentModifiedAt: z.nullish(time) }),
    ),
  }),
  me: z.looseObject({ role: z.nullish(text) }),
  // Stored in the keychain as they come: a pair without both tokens, each a
  // non-empty value with an expiry, would leave a session that cannot work.
  issuedTokens: z.looseObject({ accessToken: issuedToken, refreshToken: issuedToken }),
};

// ---- checking --------------------------------------------------------------------

const EXCERPT_CHARS = 400;

function problemOf(error: z.core.$ZodError): string {
  const issue = error.issues[0];
  if (!issue) return "malformed";
  const where = issue.path.length > 0 ? issue.path.map(String).join(".") : "(answer)";
  return `${where}: ${issue.message}`;
}

function excerpt(value: unknown): string {
  let shown: string;
  try {
    shown = JSON.stringify(value) ?? String(value);
  } catch {
    shown = String(value);
  }
  return shown.length > EXCERPT_CHARS ? `${shown.slice(0, EXCERPT_CHARS)}…` : shown;
}

// Polls ask again every few seconds: each call's fault is logged once.
const logged = new Set<string>();

function logOnce(endpoint: string, kind: string, line: string): void {
  const key = `${kind} ${endpoint}`;
  if (logged.has(key)) return;
  logged.add(key);
  void uiLog("warn", `firm: ${endpoint}: ${line}`);
}

/** Forgets which faults were logged (tests). */
export function resetAnswerLogForTests(): void {
  logged.clear();
}

/**
 * The answer of `request` for `endpoint`, checked as `checkAnswer` does; a
 * body that is not JSON at all fails the same way.
 */
export async function checkedAnswer<T extends z.ZodMiniType>(
  endpoint: string,
  shape: T,
  request: Promise<unknown>,
): Promise<z.output<T>> {
  let answer: unknown;
  try {
    answer = await request;
  } catch (error) {
    // A successful status whose body does not parse.
    if (error instanceof SyntaxError) throw malformed(endpoint, `not JSON (${error.message})`, undefined);
    throw error;
  }
  return checkAnswer(endpoint, shape, answer);
}

function malformed(endpoint: string, problem: string, answer: unknown): MalformedAnswerError {
  logOnce(endpoint, "answer", `malformed answer (${problem}): ${excerpt(answer)}`);
  return new MalformedAnswerError(endpoint, problem);
}

/**
 * The answer of `endpoint` ("METHOD /path") as `shape` describes it, with
 * malformed records left out; throws `MalformedAnswerError` when the answer
 * is not that shape at all.
 */
export function checkAnswer<T extends z.ZodMiniType>(endpoint: string, shape: T, answer: unknown): z.output<T> {
  const dropped: { record: unknown; problem: string }[] = [];
  droppedNow = dropped;
  let checked;
  try {
    checked = shape.safeParse(answer);
  } finally {
    droppedNow = null;
  }
  if (!checked.success) throw malformed(endpoint, problemOf(checked.error), answer);
  if (dropped.length > 0) {
    const first = dropped[0];
    logOnce(endpoint, "record", `left out a malformed record (${first.problem}): ${excerpt(first.record)}`);
  }
  return checked.data;
}

/** Whether a value is an archive policy the controller may act on. */
export function isArchivePolicy(value: unknown): boolean {
  return answers.archivePolicy.safeParse(value).success;
}
