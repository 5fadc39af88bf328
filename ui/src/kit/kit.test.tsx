import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../ipc/fakeHost";
import { setTransport, webkitTransport } from "../ipc/transport";
import { Button, ConfirmDialog, dragRegion, EmptyState, installDragRegions, Logo, Modal, OnboardingFrame, OVER_DIALOGS, Switch } from ".";

describe("Button", () => {
  it("replaces the icon by the spinner while loading, keeps the label and is disabled", () => {
    const onClick = vi.fn();
    render(
      <Button loading icon={<svg data-testid="icon" />} onClick={onClick}>
        Desa
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Desa" });
    expect(button).toHaveProperty("disabled", true);
    expect(button.getAttribute("aria-busy")).toBe("true");
    expect(screen.queryByTestId("icon")).toBeNull();
    expect(button.querySelector('[data-kit="spinner"]')).not.toBeNull();
    fireEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
  });

  it("shows the icon before the label and passes native attributes through", () => {
    const onClick = vi.fn();
    render(
      <Button variant="secondary" size="sm" icon={<svg data-testid="icon" />} title="Obre" onClick={onClick} className="w-full">
        Obre
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Obre" });
    expect(button.getAttribute("type")).toBe("button");
    expect(button.getAttribute("title")).toBe("Obre");
    expect(button.className).toContain("w-full");
    expect(button.firstElementChild?.contains(screen.getByTestId("icon"))).toBe(true);
    expect(button.getAttribute("aria-busy")).toBeNull();
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it("renders text given as data as text", () => {
    const name = '<img src=x onerror="alert(1)">';
    render(<Button>{name}</Button>);
    expect(screen.getByRole("button").textContent).toBe(name);
    expect(document.querySelector("img")).toBeNull();
  });
});

describe("Switch", () => {
  it("is a labelled switch that asks its owner for the opposite value", () => {
    const onChange = vi.fn();
    render(<Switch checked={false} onChange={onChange} label="Obre l’aplicació en iniciar sessió" />);
    const control = screen.getByRole("switch", { name: "Obre l’aplicació en iniciar sessió" });
    expect(control.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(control);
    expect(onChange).toHaveBeenCalledWith(true);
  });

  it("places the knob by its state and ignores clicks while disabled", () => {
    const onChange = vi.fn();
    const { rerender } = render(<Switch checked onChange={onChange} label="Sync" />);
    const knob = screen.getByRole("switch").firstElementChild as HTMLElement;
    expect(knob.style.transform).toBe("translateX(16px)");
    rerender(<Switch checked={false} onChange={onChange} label="Sync" disabled />);
    expect(knob.style.transform).toBe("translateX(2px)");
    fireEvent.click(screen.getByRole("switch"));
    expect(onChange).not.toHaveBeenCalled();
  });
});

function ModalHarness({ dismissDisabled = false, withButtons = true }: { dismissDisabled?: boolean; withButtons?: boolean }) {
  const [open, setOpen] = useState(false);
  const [ticks, setTicks] = useState(0);
  return (
    <>
      <button onClick={() => setOpen(true)}>Obre</button>
      <Modal
        open={open}
        onClose={() => setOpen(false)}
        title="Avisar el client"
        dismissDisabled={dismissDisabled}
        footer={withButtons ? <button onClick={() => setTicks(ticks + 1)}>Redibuixa {ticks}</button> : undefined}
      >
        {withButtons ? <input aria-label="Nom" /> : <p>Sense controls</p>}
      </Modal>
    </>
  );
}

describe("Modal", () => {
  it("moves the focus in on opening and back on closing with Escape", async () => {
    const user = userEvent.setup();
    render(<ModalHarness />);
    const opener = screen.getByRole("button", { name: "Obre" });
    await user.click(opener);

    const dialog = screen.getByRole("dialog", { name: "Avisar el client" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    // The first control of the panel: the footer's button comes after the body's input.
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Nom" }));

    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("closes on a click on the backdrop but not on one inside the panel", async () => {
    const user = userEvent.setup();
    render(<ModalHarness />);
    await user.click(screen.getByRole("button", { name: "Obre" }));
    await user.click(screen.getByRole("dialog"));
    expect(screen.queryByRole("dialog")).not.toBeNull();
    await user.click(document.querySelector('[data-kit="modal-backdrop"]')!);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("cannot be dismissed while dismissal is disabled", async () => {
    const user = userEvent.setup();
    render(<ModalHarness dismissDisabled />);
    await user.click(screen.getByRole("button", { name: "Obre" }));
    await user.keyboard("{Escape}");
    await user.click(document.querySelector('[data-kit="modal-backdrop"]')!);
    expect(screen.queryByRole("dialog")).not.toBeNull();
  });

  it("leaves the focus where the user put it when its caller redraws", async () => {
    const user = userEvent.setup();
    render(<ModalHarness />);
    await user.click(screen.getByRole("button", { name: "Obre" }));
    const redraw = screen.getByRole("button", { name: "Redibuixa 0" });
    await user.click(redraw);
    await user.click(screen.getByRole("button", { name: "Redibuixa 1" }));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Redibuixa 2" }));
  });

  it("focuses nothing without a control and still gives the focus back", async () => {
    const user = userEvent.setup();
    render(<ModalHarness withButtons={false} />);
    const opener = screen.getByRole("button", { name: "Obre" });
    await user.click(opener);
    expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(false);
    await user.keyboard("{Escape}");
    expect(document.activeElement).toBe(opener);
  });

  it("draws nothing while closed and stops listening for Escape", async () => {
    const onClose = vi.fn();
    const { rerender } = render(<Modal open onClose={onClose} title="t" />);
    rerender(<Modal open={false} onClose={onClose} title="t" />);
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe("Modal holds the focus", () => {
  const control = (name: string) =>
    name === "Nom" ? screen.getByRole("textbox", { name }) : screen.getByRole("button", { name });

  it.each([
    { what: "Tab on the last control", from: "Redibuixa 0", key: "Tab", shiftKey: false, to: "Nom" },
    { what: "Tab on the first control", from: "Nom", key: "Tab", shiftKey: false, to: "Redibuixa 0" },
    { what: "Shift+Tab on the first control", from: "Nom", key: "Tab", shiftKey: true, to: "Redibuixa 0" },
    { what: "Shift+Tab named only by its code, as X sends it", from: "Nom", key: "Unidentified", shiftKey: true, to: "Redibuixa 0" },
    { what: "Tab named only by its code", from: "Redibuixa 0", key: "Unidentified", shiftKey: false, to: "Nom" },
  ])("$what goes to «$to» inside the panel", async ({ from, key, shiftKey, to }) => {
    const user = userEvent.setup();
    render(<ModalHarness />);
    await user.click(screen.getByRole("button", { name: "Obre" }));
    control(from).focus();
    const event = fireEvent.keyDown(document.activeElement!, { key, code: "Tab", shiftKey });
    expect(event).toBe(false);
    expect(document.activeElement).toBe(control(to));
  });

  it("brings a focus that was outside the panel back into it", async () => {
    const user = userEvent.setup();
    render(<ModalHarness />);
    await user.click(screen.getByRole("button", { name: "Obre" }));
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: "Tab", code: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(control("Redibuixa 0"));
  });

  it("makes the page behind inert while open and gives it back as it was on closing", async () => {
    const user = userEvent.setup();
    const asleep = document.createElement("div");
    asleep.setAttribute("inert", "");
    // A message over the dialogs (the toast) stays live.
    const message = document.createElement("div");
    message.setAttribute(OVER_DIALOGS, "");
    document.body.append(asleep, message);
    try {
      const { container } = render(<ModalHarness />);
      const opener = screen.getByRole("button", { name: "Obre" });
      await user.click(opener);
      expect(container.hasAttribute("inert")).toBe(true);
      const backdrop = document.querySelector('[data-kit="modal-backdrop"]')!;
      expect(backdrop.hasAttribute("inert")).toBe(false);
      expect(message.hasAttribute("inert")).toBe(false);

      await user.keyboard("{Escape}");
      expect(container.hasAttribute("inert")).toBe(false);
      expect(asleep.hasAttribute("inert")).toBe(true);
      expect(document.activeElement).toBe(opener);
    } finally {
      asleep.remove();
      message.remove();
    }
  });

  it("lets only the dialog on top hold the Tab key", async () => {
    function Nested() {
      const [inner, setInner] = useState(false);
      return (
        <Modal open onClose={() => undefined} title="Fora" footer={<button onClick={() => setInner(true)}>Més</button>}>
          <Modal open={inner} onClose={() => setInner(false)} title="Dins" footer={<button>Dins A</button>}>
            <button>Dins B</button>
          </Modal>
        </Modal>
      );
    }
    const user = userEvent.setup();
    render(<Nested />);
    await user.click(screen.getByRole("button", { name: "Més" }));
    const outer = document.querySelectorAll('[data-kit="modal-backdrop"]')[0];
    expect(outer.hasAttribute("inert")).toBe(true);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Dins B" }));
    fireEvent.keyDown(document.activeElement!, { key: "Tab", code: "Tab" });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Dins A" }));
    fireEvent.keyDown(document.activeElement!, { key: "Tab", code: "Tab" });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Dins B" }));
    await user.keyboard("{Escape}");
  });
});

describe("ConfirmDialog", () => {
  it("focuses cancel, and cancel and confirm call their handlers", async () => {
    const user = userEvent.setup();
    const onClose = vi.fn();
    const onConfirm = vi.fn();
    render(
      <ConfirmDialog open onClose={onClose} onConfirm={onConfirm} title="Vols eliminar «a.pdf»?" description="S’eliminaran." confirmLabel="Elimina" />,
    );
    const cancel = screen.getByRole("button", { name: "Cancel·la" });
    expect(document.activeElement).toBe(cancel);
    expect(screen.getByText("S’eliminaran.")).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Elimina" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    await user.click(cancel);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("cannot be dismissed while loading", async () => {
    const user = userEvent.setup();
    const onClose = vi.fn();
    render(<ConfirmDialog open loading onClose={onClose} onConfirm={() => undefined} title="t" confirmLabel="Elimina" />);
    expect(screen.getByRole("button", { name: "Cancel·la" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Elimina" }).getAttribute("aria-busy")).toBe("true");
    await user.keyboard("{Escape}");
    await user.click(document.querySelector('[data-kit="modal-backdrop"]')!);
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe("EmptyState, Logo and the onboarding frame", () => {
  it("shows only the parts it is given", () => {
    const { container, rerender } = render(<EmptyState title="Aquesta carpeta és buida" />);
    expect(screen.getByRole("heading", { name: "Aquesta carpeta és buida" })).toBeTruthy();
    expect(container.querySelectorAll("p")).toHaveLength(0);
    rerender(
      <EmptyState title="t" description="Arrossega fitxers aquí per afegir-los." action={<Button>Obre</Button>} icon={<svg data-testid="i" />} />,
    );
    expect(screen.getByText("Arrossega fitxers aquí per afegir-los.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Obre" })).toBeTruthy();
    expect(screen.getByTestId("i")).toBeTruthy();
  });

  it("hides the logo from assistive technology and keeps its proportions", () => {
    const { container } = render(<Logo size={127} />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.getAttribute("viewBox")).toBe("0 0 635 605");
    expect(svg.getAttribute("height")).toBe(String((127 * 605) / 635));
  });

  it("frames its content under a window-drag strip and the logo", () => {
    const { container } = render(<OnboardingFrame>Inicia la sessió</OnboardingFrame>);
    expect(container.querySelector("[data-drag-region]")).not.toBeNull();
    expect(container.querySelector('[data-kit="logo"]')).not.toBeNull();
    expect(screen.getByText("Inicia la sessió")).toBeTruthy();
  });
});

describe("window-drag regions", () => {
  let host: FakeHost;
  let uninstall: () => void;

  beforeEach(() => {
    host = new FakeHost().on("plugin:window|start_dragging", null).on("plugin:window|toggle_maximize", null).install();
    uninstall = installDragRegions();
  });

  afterEach(() => {
    uninstall();
    delete window.webkit;
    setTransport(webkitTransport);
  });

  function Header() {
    return (
      <div data-testid="strip" {...dragRegion}>
        <span data-testid="child">Títol</span>
        <button {...dragRegion}>Obre</button>
        <div role="button" {...dragRegion} data-testid="role-button" />
      </div>
    );
  }

  it.each([
    ["a left press on the strip drags", "strip", { button: 0, detail: 1 }, ["plugin:window|start_dragging"]],
    ["a double click toggles the zoomed size", "strip", { button: 0, detail: 2 }, ["plugin:window|toggle_maximize"]],
    ["a right press does nothing", "strip", { button: 2, detail: 1 }, []],
    ["a press on an unmarked child does nothing", "child", { button: 0, detail: 1 }, []],
    ["a press on a marked control does nothing", "role-button", { button: 0, detail: 1 }, []],
  ])("%s", (_label, testId, init, expected) => {
    render(<Header />);
    fireEvent.mouseDown(screen.getByTestId(testId), init);
    expect(host.calls.map((call) => call.cmd)).toEqual(expected);
  });

  it("never drags from a button", () => {
    render(<Header />);
    fireEvent.mouseDown(screen.getByRole("button", { name: "Obre" }), { button: 0, detail: 1 });
    expect(host.calls).toEqual([]);
  });
});
