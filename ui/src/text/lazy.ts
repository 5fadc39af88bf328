// A value built the first time it is read. Building the page's first date, number or name format
// loads the locale's data, about 10 ms of the page's start-up that a screen showing no date or
// size should not wait for.
export function whenFirstUsed<T>(build: () => T): () => T {
  let built: { value: T } | null = null;
  return () => (built ??= { value: build() }).value;
}
