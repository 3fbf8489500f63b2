import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { CommandName } from "../bridge/commands";
import type { EventName } from "../bridge/events";
import { transport } from "../bridge/primitive";
import type { VoryArgs, VoryEvent } from "../bridge/transport";
import { handleDictationText } from "./dictation";
import type { RuntimeStatus } from "./status";

export function invoke<T = unknown>(command: CommandName, args: VoryArgs = {}): Promise<T> {
  return transport().invoke(command, args) as Promise<T>;
}

export type Unlisten = () => void;

export async function listen<T = unknown>(event: EventName, handler: (e: VoryEvent & { payload: T }) => void): Promise<Unlisten> {
  const t = transport();
  let active = true;
  const id = await t.listen(event, (e) => {
    if (active) handler(e as VoryEvent & { payload: T });
  });
  return () => {
    if (!active) return;
    active = false;
    t.unlisten(event, id).catch((err) => log(`unlisten ${event} failed: ${errorMessage(err)}`));
  };
}

export async function once<T = unknown>(event: EventName, handler: (e: VoryEvent & { payload: T }) => void): Promise<Unlisten> {
  let un: Unlisten | null = null;
  let fired = false;
  un = await listen<T>(event, (e) => {
    if (fired) return;
    fired = true;
    un?.();
    handler(e);
  });
  if (fired) un();
  return un;
}

export function emit(event: EventName, payload?: unknown): Promise<void> {
  return transport().emit(event, payload ?? null);
}

export function emitTo(label: string, event: EventName, payload?: unknown): Promise<void> {
  return transport().emit(event, payload ?? null, label);
}

export function log(msg: string): void {
  // eslint-disable-next-line no-restricted-syntax -- the log is where failures are reported; its own has nowhere to go
  invoke("log", { msg }).catch(() => undefined);
}

export function useEvent<T = unknown>(name: EventName, handler: (payload: T) => void): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    let un: Unlisten | null = null;
    let gone = false;
    listen<T>(name, (e) => ref.current(e.payload))
      .then((u) => (gone ? u() : (un = u)))
      .catch((err) => log(`${name} listen failed: ${errorMessage(err)}`));
    return () => {
      gone = true;
      un?.();
    };
  }, [name]);
}

// An answer to the first `snapshot` invoke may arrive after a newer event; once any event has been seen,
// the invoke's answer is dropped.
export function useSnapshot(): RuntimeStatus | null {
  const [snap, setSnap] = useState<RuntimeStatus | null>(null);
  useEffect(() => {
    let sawEvent = false;
    let gone = false;
    let un: Unlisten | null = null;
    listen<RuntimeStatus>("snapshot", (e) => {
      sawEvent = true;
      setSnap(e.payload);
    })
      .then((u) => (gone ? u() : (un = u)))
      .catch((err) => log(`snapshot listen failed: ${errorMessage(err)}`));
    invoke<RuntimeStatus>("snapshot")
      .then((s) => {
        if (!sawEvent && !gone) setSnap(s);
      })
      .catch((err) => log(`snapshot failed: ${errorMessage(err)}`));
    return () => {
      gone = true;
      un?.();
    };
  }, []);
  return snap;
}

// The time now, again every `interval` ms while `active`; an inactive clock does not tick (a page with
// nothing that shows the time wakes for nothing) and reads the time again when it becomes active.
export function useNow(interval = 1000, active = true): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow((was) => (Date.now() - was >= interval ? Date.now() : was));
    const t = setInterval(() => setNow(Date.now()), interval);
    return () => clearInterval(t);
  }, [interval, active]);
  return now;
}

// One query list for the page, asked through stable functions: a view switch renders the frame again, and
// a new subscription per render would build and listen to a fresh list each time.
let motionList: MediaQueryList | null = null;
const motionQuery = () => (motionList ??= window.matchMedia("(prefers-reduced-motion: reduce)"));
const subscribeMotion = (cb: () => void) => {
  const q = motionQuery();
  q.addEventListener("change", cb);
  return () => q.removeEventListener("change", cb);
};
const reducedMotion = () => motionQuery().matches;
const noReducedMotion = () => false;

export function usePrefersReducedMotion(): boolean {
  return useSyncExternalStore(subscribeMotion, reducedMotion, noReducedMotion);
}

export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  if (err && typeof err === "object" && "message" in err) return String((err as { message: unknown }).message);
  return String(err);
}

let pageInstalled = false;

// Page-wide behaviour of every page that loads the bridge: dictated text goes into the focused field and
// the browser's own context menu never opens.
export function installPage(): void {
  if (pageInstalled) return;
  pageInstalled = true;
  window.addEventListener("contextmenu", (e) => e.preventDefault(), { capture: true });
  listen("dictation:text", (e) => {
    const ok = handleDictationText(document, e.payload);
    if (ok !== null) invoke("dictation_inserted", { ok }).catch((err) => log(`dictation_inserted failed: ${errorMessage(err)}`));
  }).catch((err) => log(`dictation:text listen failed: ${errorMessage(err)}`));
}
