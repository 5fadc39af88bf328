import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { useRef } from "react";
import { useListSelection, type ListSelection } from "./useListSelection";

// A list 324 px wide and 200 px high whose rows are 46 px high, 8 px from the top.
const ROW = 46;
const LIST_HEIGHT = 200;
let current: ListSelection;

function Harness({ keys, inert = [] }: { keys: string[]; inert?: string[] }) {
  const list = useRef<HTMLDivElement>(null);
  const selectable = keys.filter((k) => !inert.includes(k));
  current = useListSelection(selectable, list);
  return (
    <div ref={list} data-testid="list" tabIndex={0} onMouseDown={current.onMouseDown} style={{ overflow: "auto" }}>
      {keys.map((key, i) => (
        <div
          key={key}
          data-index={i}
          data-select-key={inert.includes(key) ? undefined : key}
          data-testid={key}
          onClick={(event) => !inert.includes(key) && current.click(key, event)}
        >
          {key}
          <button type="button">action</button>
        </div>
      ))}
    </div>
  );
}

beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    const list = this.closest<HTMLElement>("[data-testid=list]");
    const index = this.getAttribute("data-index");
    if (index !== null && list) {
      const top = 8 + Number(index) * ROW - list.scrollTop;
      return new DOMRect(12, top, 300, ROW);
    }
    return new DOMRect(0, 0, 324, LIST_HEIGHT);
  });
});

const selectedNow = () => [...current.selected].sort();
const keys = ["a", "b", "c", "d", "e", "f"];

describe("clicks", () => {
  it("plain, Shift and Cmd/Ctrl clicks", () => {
    render(<Harness keys={keys} />);
    fireEvent.click(screen.getByTestId("b"));
    expect(selectedNow()).toEqual(["b"]);
    fireEvent.click(screen.getByTestId("e"), { shiftKey: true });
    expect(selectedNow()).toEqual(["b", "c", "d", "e"]);
    // Shift extends from the anchor, not from the last click.
    fireEvent.click(screen.getByTestId("a"), { shiftKey: true });
    expect(selectedNow()).toEqual(["a", "b"]);
    fireEvent.click(screen.getByTestId("d"), { metaKey: true });
    expect(selectedNow()).toEqual(["a", "b", "d"]);
    fireEvent.click(screen.getByTestId("a"), { ctrlKey: true });
    expect(selectedNow()).toEqual(["b", "d"]);
    expect(current.cursor).toBe("a");
    fireEvent.click(screen.getByTestId("f"));
    expect(selectedNow()).toEqual(["f"]);
  });

  it("a refresh keeps the selection minus the rows that went away; Shift from a vanished anchor selects one row", () => {
    const { rerender } = render(<Harness keys={keys} />);
    fireEvent.click(screen.getByTestId("b"));
    fireEvent.click(screen.getByTestId("d"), { metaKey: true });
    const before = current.selected;
    rerender(<Harness keys={[...keys, "g"]} />);
    expect(current.selected).toBe(before);
    rerender(<Harness keys={keys.filter((k) => k !== "d")} />);
    expect(selectedNow()).toEqual(["b"]);
    fireEvent.click(screen.getByTestId("f"), { shiftKey: true });
    expect(selectedNow()).toEqual(["f"]);
  });
});

describe("keyboard steps", () => {
  it.each([
    ["down with no cursor selects the first", [[1, false]], ["a"], "a"],
    ["up with no cursor selects the last", [[-1, false]], ["f"], "f"],
    ["steps stop at the ends", [[-1, false], [1, false], [1, false]], ["f"], "f"],
    ["Shift extends from the anchor", [[1, false], [1, false], [1, true], [1, true]], ["b", "c", "d"], "d"],
    ["Shift back over the anchor", [[1, false], [1, false], [-1, true], [-1, true]], ["a", "b"], "a"],
  ] as const)("%s", (_name, steps, expected, cursor) => {
    render(<Harness keys={keys} />);
    let last: string | null = null;
    act(() => {
      for (const [delta, extend] of steps) last = current.step(delta, extend);
    });
    expect(selectedNow()).toEqual(expected);
    expect(current.cursor).toBe(cursor);
    expect(last).toBe(cursor);
  });

  it("an empty list has nowhere to step", () => {
    render(<Harness keys={[]} />);
    expect(current.step(1, false)).toBeNull();
  });
});

function press(target: Element, x: number, y: number, init: MouseEventInit = {}) {
  fireEvent.mouseDown(target, { button: 0, clientX: x, clientY: y, ...init });
}
const move = (x: number, y: number) => fireEvent.mouseMove(window, { clientX: x, clientY: y });
const release = () => fireEvent.mouseUp(window);

describe("marquee", () => {
  it("starts only after 5 px, selects the rows it overlaps, and the click after the drag changes nothing", () => {
    render(<Harness keys={keys} />);
    const list = screen.getByTestId("list");
    press(screen.getByTestId("a"), 100, 20);
    move(103, 23); // 4.2 px: still a press
    expect(current.marquee).toBeNull();
    expect(selectedNow()).toEqual([]);
    move(103, 110); // rows a (8-54), b (54-100), c (100-146)
    expect(current.marquee).toEqual({ left: 100, top: 20, width: 3, height: 90 });
    expect(selectedNow()).toEqual(["a", "b", "c"]);
    expect(document.activeElement).toBe(list);
    release();
    expect(current.marquee).toBeNull();
    fireEvent.click(screen.getByTestId("a"));
    expect(selectedNow()).toEqual(["a", "b", "c"]);
    // Only that one click is swallowed.
    fireEvent.click(screen.getByTestId("e"));
    expect(selectedNow()).toEqual(["e"]);
  });

  it("inert rows are never taken; a modifier adds to the selection; edges touching do not count", () => {
    render(<Harness keys={keys} inert={["c"]} />);
    fireEvent.click(screen.getByTestId("f"));
    press(screen.getByTestId("list"), 5, 54, { metaKey: true });
    move(50, 146); // exactly from the top of b to the bottom of c: a and d only touch
    release();
    expect(selectedNow()).toEqual(["b", "f"]);
  });

  it("a press on empty space without dragging clears; with a modifier, or on a row, it does not", () => {
    render(<Harness keys={keys} />);
    fireEvent.click(screen.getByTestId("b"));
    press(screen.getByTestId("list"), 5, 190, { shiftKey: true });
    release();
    expect(selectedNow()).toEqual(["b"]);
    press(screen.getByTestId("c"), 50, 110);
    release();
    expect(selectedNow()).toEqual(["b"]);
    press(screen.getByTestId("list"), 5, 190);
    release();
    expect(selectedNow()).toEqual([]);
  });

  it("a press on a button inside a row is left to the button", () => {
    render(<Harness keys={keys} />);
    const button = screen.getAllByRole("button")[0];
    press(button, 100, 20);
    move(100, 120);
    expect(current.marquee).toBeNull();
    release();
  });

  it("dragging near the bottom edge scrolls down, near the top edge up", () => {
    render(<Harness keys={keys} />);
    const list = screen.getByTestId("list");
    press(list, 5, 100);
    move(5, LIST_HEIGHT - 10);
    expect(list.scrollTop).toBe(12);
    move(5, LIST_HEIGHT - 5);
    expect(list.scrollTop).toBe(24);
    move(5, 10);
    expect(list.scrollTop).toBe(12);
    move(5, 100);
    expect(list.scrollTop).toBe(12);
    release();
  });
});
