// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createStandin } from "../../src/bridge/standin";

// The Ask composer bound to the chat store the way the Ask view binds it.
let store: typeof import("../../src/panel/ask/store");
let Composer: typeof import("../../src/panel/ask/Composer").Composer;
let root: Root;
let host: HTMLDivElement;
const submitted: string[] = [];

function Bound() {
  const c = store.useAskStore().composer;
  const chipHost = { kind: "ask" as const, get: () => store.askState().composer.chips, update: () => undefined };
  return <Composer text={c.text} onText={(text) => store.setComposer({ text })} context={null} chips={c.chips} host={chipHost} onSubmit={() => submitted.push(store.askState().composer.text)} />;
}

// What a browser does for one edit of the field: the new value, then an input event.
function type(area: HTMLTextAreaElement, value: string) {
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(area, value);
  area.dispatchEvent(new Event("input", { bubbles: true }));
}

beforeEach(async () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  vi.resetModules();
  window.__VORY__ = createStandin("panel").transport;
  store = await import("../../src/panel/ask/store");
  ({ Composer } = await import("../../src/panel/ask/Composer"));
  submitted.length = 0;
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root.render(<Bound />));
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("the Ask composer", () => {
  // The store draws a streaming answer at most once a frame; a keystroke that waited for that frame was put
  // back out of the field when its event ended, so the next key saw the old text.
  test("each keystroke stays in the field at once, and an Enter right after it sends the whole question", () => {
    const area = host.querySelector("textarea")!;
    act(() => type(area, "A"));
    expect(area.value).toBe("A");
    act(() => type(area, "A long one"));
    expect(area.value).toBe("A long one");
    act(() => void area.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true })));
    expect(submitted).toEqual(["A long one"]);
  });
});
