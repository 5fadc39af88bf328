import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ErrorBoundary } from ".";

let broken = true;

function Fragile({ label }: { label: string }) {
  if (broken) throw new Error(`cannot draw ${label}`);
  return <p>{label} drawn</p>;
}

function Page({ onError }: { onError: (error: unknown, stack: string) => void }) {
  const [label, setLabel] = useState("first");
  return (
    <div>
      <button onClick={() => setLabel("second")}>next</button>
      <ErrorBoundary message="Alguna cosa ha fallat." retryLabel="Torna-ho a provar" onError={onError} resetKeys={[label]} action={<a href="#settings">Configuració</a>}>
        <Fragile label={label} />
      </ErrorBoundary>
    </div>
  );
}

beforeEach(() => {
  broken = true;
  // React reports every caught render failure on the console as well.
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("ErrorBoundary", () => {
  it("shows the error with a retry in place of what failed, and tells who failed", () => {
    const onError = vi.fn();
    render(<Page onError={onError} />);
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("Alguna cosa ha fallat.");
    expect(screen.getByRole("link", { name: "Configuració" })).toBeTruthy();
    expect(onError).toHaveBeenCalledWith(expect.objectContaining({ message: "cannot draw first" }), expect.stringContaining("Fragile"));
    // What lies outside goes on working.
    fireEvent.click(screen.getByRole("button", { name: "next" }));
    expect(onError).toHaveBeenLastCalledWith(expect.objectContaining({ message: "cannot draw second" }), expect.any(String));

    broken = false;
    fireEvent.click(screen.getByRole("button", { name: "Torna-ho a provar" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("second drawn")).toBeTruthy();
  });

  it("draws again by itself when one of its reset keys changes", () => {
    render(<Page onError={vi.fn()} />);
    expect(screen.getByRole("alert")).toBeTruthy();
    broken = false;
    fireEvent.click(screen.getByRole("button", { name: "next" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("second drawn")).toBeTruthy();
  });
});
