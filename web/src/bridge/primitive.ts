import { createStandin, type Standin } from "./standin";
import type { VoryTransport } from "./transport";

declare global {
  interface Window {
    __VORY__?: VoryTransport;
    __VORY_STANDIN__?: Standin;
    __VORY_STANDIN_SETUP__?: (standin: Standin) => void;
  }
}

let cached: VoryTransport | null = null;

const WINDOW_LABELS: Record<string, string> = {
  panel: "panel",
  cards: "cards",
  capture: "capture",
  select: "capture-select",
  menu: "strip-menu",
};

// The shell injects its transport before any page script runs. Without it (a plain browser, a page test)
// the page gets the stand-in, which a test may script through __VORY_STANDIN_SETUP__ before load.
export function transport(): VoryTransport {
  if (typeof window !== "undefined" && window.__VORY__) return window.__VORY__;
  if (cached) return cached;
  const surface = document.body?.dataset.surface ?? "";
  const standin = createStandin(WINDOW_LABELS[surface] ?? "strip");
  if (typeof window !== "undefined") {
    window.__VORY_STANDIN__ = standin;
    window.__VORY__ = standin.transport;
    window.__VORY_STANDIN_SETUP__?.(standin);
  }
  cached = standin.transport;
  return cached;
}

export function invokeRaw(command: string, args: Record<string, unknown> | Uint8Array = {}): Promise<unknown> {
  return transport().invoke(command, args);
}
