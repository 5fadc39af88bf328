import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SessionExpiredError } from "../firm/client";
import { activeAvailability, archivedFolderAt, isLowSpace } from "../shared/archivePolicy";
import {
  ArchiveController,
  archiveTargets,
  availabilitiesToRelease,
  availableUntil,
  fitsWithMargin,
  readReturning,
  RETURNING_KEY,
  writeReturning,
  type ArchiveDependencies,
  type ArchivePolicy,
  type PathOutcome,
  type Target,
} from "./ArchiveController";
import type { AvailabilityPeriod } from "../text/catalog";

const GiB = 1024 ** 3;

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
  };
}

const A = { path: "/A", folderId: "fa", sizeBytes: 10 };
const B = { path: "/B", folderId: "fb", sizeBytes: 20 };

function policy(version: unknown, extra: Partial<ArchivePolicy> = {}): ArchivePolicy {
  return { version, now: "2027-01-31T10:00:00.000Z", archived: [A, B], availability: [], ...extra };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A controller over scripted server answers and back-end commands. */
function rig(options: { storage?: ReturnType<typeof memoryStorage> } = {}) {
  const storage = options.storage ?? memoryStorage();
  let currentPolicy: ArchivePolicy | Error = policy(1);
  const logs: string[] = [];
  const applied: Target[][] = [];
  let outcomes: (targets: Target[]) => PathOutcome[] | Promise<PathOutcome[]> = (targets) =>
    targets.map((t) => ({ path: t.path, freed: true }));
  const server = {
    getArchivePolicy: vi.fn(async (_deviceId: string) => {
      if (currentPolicy instanceof Error) throw currentPolicy;
      return currentPolicy;
    }),
    requestAvailability: vi.fn(async (_d: string, _f: string, _u: string | null) => undefined),
    releaseAvailability: vi.fn(async (_d: string, _f: string) => undefined),
    setFolderArchived: vi.fn(async (_f: string, _a: boolean) => undefined),
    getUserRole: vi.fn(async () => "member"),
  };
  const host = {
    myId: vi.fn(async () => "DEVICE-1"),
    apply: vi.fn(async (targets: Target[]) => {
      applied.push(targets);
      return outcomes(targets);
    }),
    diskSpace: vi.fn(async () => ({ free: 100 * GiB, total: 200 * GiB })),
    log: (message: string) => void logs.push(message),
  };
  const onSessionExpired = vi.fn();
  const deps: ArchiveDependencies = {
    server,
    host,
    storage,
    isSessionExpired: (error) => error instanceof SessionExpiredError,
  };
  const controller = new ArchiveController(onSessionExpired, deps);
  return {
    controller,
    server,
    host,
    storage,
    logs,
    applied,
    onSessionExpired,
    setPolicy(next: ArchivePolicy | Error) {
      currentPolicy = next;
    },
    setOutcomes(next: typeof outcomes) {
      outcomes = next;
    },
  };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("policy helpers", () => {
  it.each([
    ["/A", "/A"],
    ["/A/B/C", "/A"],
    ["/AB", undefined],
    ["/", undefined],
    ["/B", "/B"],
  ])("archivedFolderAt(%s) finds %s", (path, expected) => {
    expect(archivedFolderAt(policy(1), path)?.path).toBe(expected);
  });

  it("finds nothing without a policy and only non-expired availabilities", () => {
    expect(archivedFolderAt(null, "/A")).toBeUndefined();
    expect(activeAvailability(null, A)).toBeUndefined();
    const p = policy(1, {
      availability: [
        { folderId: "fa", until: null, expired: true },
        { folderId: "fa", until: "2027-02-01T00:00:00.000Z", expired: false },
      ],
    });
    expect(activeAvailability(p, A)?.until).toBe("2027-02-01T00:00:00.000Z");
    expect(activeAvailability(p, B)).toBeUndefined();
  });

  it.each<[string, ArchivePolicy["availability"], string[], string[]]>([
    ["nothing available", [], [], ["/A", "/B"]],
    ["B available", [{ folderId: "fb", until: null, expired: false }], [], ["/A"]],
    ["B expired", [{ folderId: "fb", until: null, expired: true }], [], ["/A", "/B"]],
    ["B available but put back", [{ folderId: "fb", until: null, expired: false }], ["fb"], ["/A", "/B"]],
  ])("targets with %s", (_name, availability, returning, paths) => {
    expect(archiveTargets(policy(1, { availability }), returning).map((t) => t.path)).toEqual(paths);
  });

  it.each(["", "/", "//", "/..", "/A/../B", "/./A", "/A/.", "..", "/A/\0"])(
    "leaves out the unsafe target path %j and reports it",
    (path) => {
      const unsafe: string[] = [];
      const p = policy(1, { archived: [{ path, folderId: "x", sizeBytes: 1 }, A] });
      const targets = archiveTargets(p, [], (folder) => unsafe.push(folder.path));
      expect(targets).toEqual([{ path: "/A", folderId: "fa" }]);
      expect(unsafe).toEqual([path]);
    },
  );

  it("releases only availabilities of freed folders, expired or not, in policy order", () => {
    const p = policy(1, {
      availability: [
        { folderId: "fb", until: null, expired: true },
        { folderId: "other", until: null, expired: true },
        { folderId: "fa", until: null, expired: false },
      ],
    });
    expect(availabilitiesToRelease(p, ["/A", "/B"])).toEqual(["fb", "fa"]);
    expect(availabilitiesToRelease(p, ["/B/sub"])).toEqual([]);
  });

  it.each<[AvailabilityPeriod, string, string | null]>([
    ["day", "2027-12-31T23:30:00.000Z", "2028-01-01T23:30:00.000Z"],
    ["week", "2027-02-25T08:00:00Z", "2027-03-04T08:00:00.000Z"],
    ["month", "2027-01-31T10:00:00.000Z", "2027-03-03T10:00:00.000Z"],
    ["month", "2028-01-31T10:00:00.000Z", "2028-03-02T10:00:00.000Z"],
    ["month", "2027-03-15T12:00:00+02:00", "2027-04-15T10:00:00.000Z"],
    ["always", "2027-01-31T10:00:00.000Z", null],
  ])("availableUntil(%s, %s) is %s", (period, now, until) => {
    expect(availableUntil(period, now)).toBe(until);
  });

  it("refuses a server time that does not parse", () => {
    expect(() => availableUntil("day", "yesterday-ish")).toThrow();
  });

  it.each([
    [2 * GiB, 7 * GiB - 1, false],
    [2 * GiB, 7 * GiB, true],
    [0, 5 * GiB, true],
  ])("fitsWithMargin(%d, %d) is %s", (size, free, fits) => {
    expect(fitsWithMargin(size, free)).toBe(fits);
  });

  it.each([
    [null, false],
    [{ free: 0, total: 0 }, false],
    [{ free: 99, total: 1000 }, true],
    [{ free: 100, total: 1000 }, false],
  ])("isLowSpace(%j) is %s", (space, low) => {
    expect(isLowSpace(space)).toBe(low);
  });

  it.each<[string | null, string[]]>([
    [null, []],
    ["not json", []],
    ['{"a":1}', []],
    ['["a",2,null,"b","a"]', ["a", "b"]],
  ])("reads the returning list %j as %j", (stored, ids) => {
    const storage = memoryStorage(stored === null ? {} : { [RETURNING_KEY]: stored });
    expect(readReturning(storage)).toEqual(ids);
  });

  it("writes the returning list compactly, and survives unreadable storage", () => {
    const storage = memoryStorage();
    writeReturning(storage, ["b", "a"]);
    expect(storage.items.get(RETURNING_KEY)).toBe('["b","a"]');
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    expect(readReturning(broken)).toEqual([]);
    expect(() => writeReturning(broken, ["a"])).not.toThrow();
  });
});

describe("ArchiveController runs", () => {
  it("applies the first policy, skips an unchanged version, applies a new one", async () => {
    const r = rig();
    r.controller.start();
    await settle();
    expect(r.applied).toEqual([[{ path: "/A", folderId: "fa" }, { path: "/B", folderId: "fb" }]]);
    expect(r.controller.policy?.version).toBe(1);
    expect(r.controller.deviceId).toBe("DEVICE-1");
    expect(r.server.getArchivePolicy).toHaveBeenCalledWith("DEVICE-1");

    await r.controller.run();
    expect(r.applied).toHaveLength(1);

    r.setPolicy(policy(2, { archived: [A] }));
    await vi.advanceTimersByTimeAsync(600_000);
    expect(r.applied).toHaveLength(2);
    expect(r.applied[1]).toEqual([{ path: "/A", folderId: "fa" }]);
    r.controller.stop();
  });

  it("applies a first policy even when the server gives no version", async () => {
    const r = rig();
    r.setPolicy(policy(undefined));
    await r.controller.run();
    expect(r.applied).toHaveLength(1);
  });

  it("never overlaps runs: triggers during a run collapse into one repeat", async () => {
    const r = rig();
    const gate = deferred<PathOutcome[]>();
    r.setOutcomes(() => gate.promise);
    r.controller.start();
    await settle();
    expect(r.host.apply).toHaveBeenCalledTimes(1);

    // The interval, a user operation and another request, all during the apply.
    await vi.advanceTimersByTimeAsync(600_000);
    await r.controller.run();
    await r.controller.run();
    expect(r.host.apply).toHaveBeenCalledTimes(1);
    expect(r.server.getArchivePolicy).toHaveBeenCalledTimes(1);

    r.setOutcomes((targets) => targets.map((t) => ({ path: t.path, freed: true })));
    r.setPolicy(policy(2));
    gate.resolve([
      { path: "/A", freed: true },
      { path: "/B", freed: true },
    ]);
    await settle();
    expect(r.server.getArchivePolicy).toHaveBeenCalledTimes(2);
    expect(r.host.apply).toHaveBeenCalledTimes(2);
    await settle();
    expect(r.server.getArchivePolicy).toHaveBeenCalledTimes(2);
    r.controller.stop();
  });

  it("retries two minutes after a folder could not be freed, even on the same version", async () => {
    const r = rig();
    r.setOutcomes((targets) => targets.map((t) => ({ path: t.path, freed: t.path !== "/B", waiting: "changes still to upload" })));
    await r.controller.run();
    expect(r.applied).toHaveLength(1);

    await vi.advanceTimersByTimeAsync(119_999);
    expect(r.applied).toHaveLength(1);
    r.setOutcomes((targets) => targets.map((t) => ({ path: t.path, freed: true })));
    await vi.advanceTimersByTimeAsync(1);
    expect(r.applied).toHaveLength(2);

    // Everything freed: no further retry.
    await vi.advanceTimersByTimeAsync(120_000);
    expect(r.applied).toHaveLength(2);
  });

  it("keeps the last policy when a fetch fails, logs it, and retries", async () => {
    const r = rig();
    await r.controller.run();
    r.setPolicy(new Error("server down"));
    await r.controller.run();
    expect(r.controller.policy?.version).toBe(1);
    expect(r.logs).toEqual(["archive: apply: Error: server down"]);

    r.setPolicy(policy(1));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(r.server.getArchivePolicy).toHaveBeenCalledTimes(3);
    // The failed run left work undone, so the same version is applied again.
    expect(r.applied).toHaveLength(2);
  });

  it.each([
    { name: "an empty object", answer: {} },
    { name: "no answer", answer: undefined },
    { name: "no availability list", answer: { version: 2, archived: [A] } },
    { name: "a folder that is null", answer: { version: 2, archived: [null, A], availability: [] } },
    { name: "a folder without its id", answer: { version: 2, archived: [{ path: "/A" }], availability: [] } },
    { name: "an availability without its flag", answer: { version: 2, archived: [A, B], availability: [{ folderId: "fb", until: null }] } },
  ])("changes nothing on an answer that is not a policy ($name), and retries", async ({ answer }) => {
    const r = rig();
    await r.controller.run();
    expect(r.applied).toEqual([[{ path: "/A", folderId: "fa" }, { path: "/B", folderId: "fb" }]]);
    r.setPolicy(answer as unknown as ArchivePolicy);
    await r.controller.run();
    expect(r.applied).toHaveLength(1);
    expect(r.controller.policy?.version).toBe(1);
    expect(r.logs).toEqual(["archive: apply: Error: the firm's archive policy is malformed"]);

    r.setPolicy(policy(2, { archived: [], availability: [] }));
    await vi.advanceTimersByTimeAsync(120_000);
    // An explicit empty list is a policy: every folder is released.
    expect(r.applied).toEqual([[{ path: "/A", folderId: "fa" }, { path: "/B", folderId: "fb" }], []]);
    r.controller.stop();
  });

  it("logs a rejected back-end command by its text", async () => {
    const r = rig();
    r.host.apply.mockRejectedValueOnce("sync is paused");
    await r.controller.run();
    expect(r.logs).toEqual(["archive: apply: sync is paused"]);
  });

  it("a session expiry during a run leaves the screen, logs nothing and stops after stop", async () => {
    const r = rig();
    r.setPolicy(new SessionExpiredError());
    r.controller.start();
    await settle();
    expect(r.onSessionExpired).toHaveBeenCalledTimes(1);
    expect(r.logs).toEqual([]);
    r.controller.stop();
    expect(r.controller.policy).toBeNull();
    await vi.advanceTimersByTimeAsync(1_200_000);
    expect(r.server.getArchivePolicy).toHaveBeenCalledTimes(1);
  });

  it("releases an expired availability once its folder is freed, then repeats at once", async () => {
    const r = rig();
    r.setPolicy(policy(3, { availability: [{ folderId: "fb", until: "2027-01-30T00:00:00.000Z", expired: true }] }));
    await r.controller.run();
    expect(r.applied[0].map((t) => t.path)).toEqual(["/A", "/B"]);
    expect(r.server.releaseAvailability).toHaveBeenCalledWith("DEVICE-1", "fb");
    r.setPolicy(policy(4));
    await settle();
    expect(r.server.getArchivePolicy).toHaveBeenCalledTimes(2);
    expect(r.server.releaseAvailability).toHaveBeenCalledTimes(1);
  });

  it("a put-back that the back end cannot free yet stays pending across a restart", async () => {
    const storage = memoryStorage();
    const available = policy(5, { availability: [{ folderId: "fb", until: null, expired: false }] });
    const first = rig({ storage });
    first.setPolicy(available);
    await first.controller.run();
    expect(first.applied[0].map((t) => t.path)).toEqual(["/A"]);

    first.setOutcomes((targets) =>
      targets.map((t) => ({ path: t.path, freed: t.path !== "/B", waiting: "changes still to upload" })),
    );
    await first.controller.putBack(B);
    expect(first.applied[1].map((t) => t.path)).toEqual(["/A", "/B"]);
    expect(first.server.releaseAvailability).not.toHaveBeenCalled();
    expect(storage.items.get(RETURNING_KEY)).toBe('["fb"]');
    first.controller.stop();

    // After a restart the same policy version is applied again, with /B back in.
    const second = rig({ storage });
    second.setPolicy(available);
    await second.controller.run();
    expect(second.applied[0].map((t) => t.path)).toEqual(["/A", "/B"]);
    expect(second.server.releaseAvailability).toHaveBeenCalledWith("DEVICE-1", "fb");
    expect(storage.items.get(RETURNING_KEY)).toBe("[]");
  });

  it("drops a returning id whose availability the policy no longer holds", async () => {
    const storage = memoryStorage({ [RETURNING_KEY]: '["gone","fb"]' });
    const r = rig({ storage });
    r.setPolicy(policy(1, { availability: [{ folderId: "fb", until: null, expired: false }] }));
    r.setOutcomes((targets) => targets.map((t) => ({ path: t.path, freed: false })));
    await r.controller.run();
    expect(storage.items.get(RETURNING_KEY)).toBe('["fb"]');
  });

  it("never hands an unsafe server path to the back end", async () => {
    const r = rig();
    r.setPolicy(policy(1, { archived: [{ path: "/A/..", folderId: "evil", sizeBytes: 1 }, A] }));
    await r.controller.run();
    expect(r.applied).toEqual([[{ path: "/A", folderId: "fa" }]]);
    expect(r.logs).toEqual(['archive: unsafe folder path left out: "/A/.."']);
  });
});

describe("ArchiveController operations", () => {
  it.each([
    ["admin", true],
    ["Admin", false],
    ["member", false],
  ])("role %s makes isAdmin %s", async (role, admin) => {
    const r = rig();
    r.server.getUserRole.mockResolvedValue(role);
    r.controller.start();
    await settle();
    expect(r.controller.isAdmin).toBe(admin);
    r.controller.stop();
  });

  it("refuses to make a folder available without the space margin, without asking the server", async () => {
    const r = rig();
    await r.controller.run();
    const big = { path: "/Big", folderId: "fbig", sizeBytes: 2 * GiB };

    r.host.diskSpace.mockResolvedValue({ free: 7 * GiB - 1, total: 100 * GiB });
    expect(await r.controller.makeAvailable(big, "day")).toEqual({
      kind: "noSpace",
      needBytes: 2 * GiB,
      freeBytes: 7 * GiB - 1,
    });
    expect(r.server.requestAvailability).not.toHaveBeenCalled();

    r.host.diskSpace.mockResolvedValue({ free: 7 * GiB, total: 100 * GiB });
    expect(await r.controller.makeAvailable(big, "month")).toEqual({ kind: "ok" });
    expect(r.server.requestAvailability).toHaveBeenCalledWith("DEVICE-1", "fbig", "2027-03-03T10:00:00.000Z");
    expect(r.controller.space).toEqual({ free: 7 * GiB, total: 100 * GiB });
  });

  it("making a folder available clears a pending put-back and runs", async () => {
    const storage = memoryStorage({ [RETURNING_KEY]: '["fb","fa"]' });
    const r = rig({ storage });
    r.setPolicy(policy(1, { availability: [{ folderId: "fb", until: null, expired: false }, { folderId: "fa", until: null, expired: false }] }));
    expect(await r.controller.makeAvailable(B, "always")).toEqual({ kind: "ok" });
    expect(r.server.requestAvailability).toHaveBeenCalledWith("DEVICE-1", "fb", null);
    // /B is no longer put back; /A still is, is freed, and its availability released.
    expect(r.applied[0].map((t) => t.path)).toEqual(["/A"]);
    expect(r.server.releaseAvailability.mock.calls).toEqual([["DEVICE-1", "fa"]]);
    expect(storage.items.get(RETURNING_KEY)).toBe("[]");
  });

  it.each<[string, (r: ReturnType<typeof rig>) => void, string[]]>([
    ["a disk-space failure", (r) => r.host.diskSpace.mockRejectedValue("statvfs: gone"), ["archive: make available: statvfs: gone"]],
    ["a refused request", (r) => r.server.requestAvailability.mockRejectedValue(new Error("nope")), ["archive: make available: Error: nope"]],
    ["a session expiry", (r) => r.server.requestAvailability.mockRejectedValue(new SessionExpiredError()), []],
  ])("make available fails softly on %s", async (_name, arrange, logs) => {
    const r = rig();
    arrange(r);
    expect(await r.controller.makeAvailable(A, "day")).toEqual({ kind: "failed" });
    expect(r.logs).toEqual(logs);
  });

  it("un-archive passes the server's failure on and runs after success", async () => {
    const r = rig();
    r.server.setFolderArchived.mockRejectedValueOnce(new Error("forbidden"));
    await expect(r.controller.unarchive(A)).rejects.toThrow("forbidden");
    expect(r.server.getArchivePolicy).not.toHaveBeenCalled();

    await r.controller.unarchive(A);
    expect(r.server.setFolderArchived).toHaveBeenLastCalledWith("fa", false);
    expect(r.server.getArchivePolicy).toHaveBeenCalledTimes(1);
  });

  it("tells nobody of a run that fetched the policy and the space it already had", async () => {
    const r = rig();
    r.controller.start();
    await settle();
    const state = r.controller.getState();
    const listener = vi.fn();
    r.controller.subscribe(listener);

    // Every run fetches both again, each time as new objects.
    await vi.advanceTimersByTimeAsync(600_000);
    expect(r.server.getArchivePolicy).toHaveBeenCalledTimes(2);
    expect(r.host.diskSpace).toHaveBeenCalledTimes(2);
    expect(listener).not.toHaveBeenCalled();
    expect(r.controller.getState()).toBe(state);

    r.host.diskSpace.mockResolvedValue({ free: 99 * GiB, total: 200 * GiB });
    await vi.advanceTimersByTimeAsync(600_000);
    expect(listener).toHaveBeenCalledTimes(1);
    expect(r.controller.getState().policy).toBe(state.policy);
    r.controller.stop();
  });

  it("tells subscribers about every published change", async () => {
    const r = rig();
    const seen: unknown[] = [];
    const unsubscribe = r.controller.subscribe(() => seen.push(r.controller.getState()));
    await r.controller.run();
    unsubscribe();
    expect(seen.at(-1)).toMatchObject({ deviceId: "DEVICE-1", policy: { version: 1 }, space: { free: 100 * GiB } });
    const count = seen.length;
    r.setPolicy(policy(9));
    await r.controller.run();
    expect(seen).toHaveLength(count);
  });
});
