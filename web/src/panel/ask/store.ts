// The page's one chat store. It outlives the Ask view so a streaming answer keeps arriving while the user is
// in another view or the panel is hidden; views read it through useAskStore. Changes are published at most
// once per animation frame, so a fast stream renders only what changed since the last paint.
import { useSyncExternalStore } from "react";
import { invoke, listen } from "../../lib/ipc";
import { errorText } from "../../lib/errors";
import type { Chip } from "./attachRules";
import { applyEvent, buildMessage, decide, decisionsObject, newTurn, newTurnId, sameContext, stopTurn, type AskContext, type AskEvent, type Decision, type ReadyAttachment, type Turn, type WindowContext } from "./rules";
import { report } from "../../lib/report";

export interface ComposerState {
  text: string;
  context: AskContext | null;
  sources: string[];
  chips: Chip[];
  suggestions: string[];
  // Counts the questions put back after a failure: each one is selected whole, so what the user types next
  // replaces it rather than joining it.
  restored?: number;
}

export interface AskState {
  turns: Turn[];
  threadId: string | null;
  composer: ComposerState;
  historyVersion: number;
}

const emptyComposer = (): ComposerState => ({ text: "", context: null, sources: [], chips: [], suggestions: [] });

let state: AskState = { turns: [], threadId: null, composer: emptyComposer(), historyVersion: 0 };
const subscribers = new Set<() => void>();
let frame = 0;

function flush(): void {
  frame = 0;
  for (const s of [...subscribers]) s();
}

function publish(): void {
  if (frame) return;
  if (typeof requestAnimationFrame === "function" && typeof document !== "undefined" && !document.hidden) frame = requestAnimationFrame(flush);
  else {
    frame = -1;
    queueMicrotask(() => frame === -1 && flush());
  }
}

// The composer's field is controlled by this store: React puts the field back to the value it rendered as
// soon as the input event ends, so a keystroke published a frame later is gone from the field until then,
// and an Enter or another key in that gap reads or overwrites the old text. Its changes render at once.
function publishNow(): void {
  if (frame > 0 && typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame);
  flush();
}

function set(next: Partial<AskState>, now = false): void {
  state = { ...state, ...next };
  if (now) publishNow();
  else publish();
}

export function askState(): AskState {
  return state;
}

export function subscribeAsk(fn: () => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export function useAskStore(): AskState {
  return useSyncExternalStore(subscribeAsk, askState, askState);
}

export function setComposer(patch: Partial<ComposerState> | ((c: ComposerState) => Partial<ComposerState>)): void {
  const p = typeof patch === "function" ? patch(state.composer) : patch;
  set({ composer: { ...state.composer, ...p } }, true);
}

function updateTurn(id: string, fn: (t: Turn) => Turn): Turn | null {
  let found: Turn | null = null;
  const turns = state.turns.map((t) => (t.id === id ? (found = fn(t)) : t));
  if (found) set({ turns });
  return found;
}

export function streamingTurn(): Turn | null {
  return state.turns.find((t) => t.status === "streaming") ?? null;
}

// Visibility of answers and the ready notices

let mounted = 0;
let panelOpen = true;
let readyPending = false;

function userSees(): boolean {
  return mounted > 0 && panelOpen && (typeof document === "undefined" || !document.hidden);
}

function checkReadyClear(): void {
  if (readyPending && userSees()) {
    readyPending = false;
    invoke("ask_ready_clear").catch(report("ask_ready_clear"));
  }
}

export function mountAskView(): () => void {
  ensureListening();
  mounted += 1;
  checkReadyClear();
  return () => {
    mounted -= 1;
  };
}

let listening = false;

export function ensureListening(): void {
  if (listening) return;
  listening = true;
  listen<AskEvent>("ask:event", (e) => onEvent(e.payload)).catch(report("ask:event listen"));
  listen<{ open?: boolean }>("panel:state", (e) => {
    if (e.payload && typeof e.payload === "object" && typeof e.payload.open === "boolean") {
      panelOpen = e.payload.open;
      checkReadyClear();
    }
  }).catch(report("panel:state listen"));
  if (typeof document !== "undefined") document.addEventListener("visibilitychange", checkReadyClear);
}

function onEvent(ev: AskEvent): void {
  if (!ev || typeof ev !== "object" || typeof ev.id !== "string") return;
  const turn = state.turns.find((t) => t.id === ev.id);
  if (!turn) return;
  const out = applyEvent(turn, ev, Date.now());
  if (out.turn === turn) return;
  const turns = state.turns.map((t) => (t.id === ev.id ? out.turn : t));
  set({ turns, threadId: out.threadId ?? state.threadId });
  if (out.restore) restoreComposer(out.turn);
  if (out.turn.status === "done" || out.turn.status === "error") set({ historyVersion: state.historyVersion + 1 });
  if (out.turn.status === "done" && !userSees()) {
    readyPending = true;
    invoke("ask_ready", { threadId: state.threadId, question: out.turn.question, artifact: out.turn.artifact }).catch(report("ask_ready"));
  }
}

// A failed question goes back into the composer when the user has not started a new one.
function restoreComposer(turn: Turn): void {
  const c = state.composer;
  if (c.text.trim() || c.chips.length) return;
  const chips: Chip[] = turn.attachments.map((a) => ({ key: `r-${a.id}`, id: a.id, name: a.name, mime: a.mime, size: a.size, preview: a.preview, state: "ready" }));
  setComposer({ text: turn.question, chips, sources: turn.sources, restored: (c.restored ?? 0) + 1 });
}

// Sending

export interface SendInput {
  text: string;
  context?: AskContext | null;
  message?: string;
  sources?: string[];
  chips?: Chip[];
  windowCtx?: WindowContext | null;
}

export function canSend(text: string, signedIn: boolean): boolean {
  return signedIn && text.trim() !== "" && streamingTurn() === null;
}

export async function sendQuestion(input: SendInput, signedIn: boolean): Promise<boolean> {
  if (!canSend(input.text, signedIn)) return false;
  const context = input.context !== undefined ? input.context : state.composer.context;
  const message = input.message ?? buildMessage(input.text.trim(), context, input.windowCtx ?? null);
  const chips = input.chips ?? state.composer.chips;
  const attachments = chips.filter((c) => c.state === "ready" && c.id).map((c) => ({ id: c.id!, name: c.name, mime: c.mime, size: c.size, preview: c.preview }));
  const sources = input.sources ?? state.composer.sources;
  const turn = newTurn({ id: newTurnId(), question: input.text.trim(), message, attachments, sources, context });
  set({ turns: [...state.turns, turn] });
  setComposer({ text: "", chips: [], suggestions: [] });
  const args: Record<string, unknown> = { id: turn.id, message, threadId: state.threadId, sources };
  if (attachments.length) args.attachments = attachments.map((a) => a.id);
  try {
    await invoke("ask_send", args);
    return true;
  } catch (err) {
    const t = updateTurn(turn.id, (x) => (x.status === "streaming" ? { ...x, status: "error", error: errorText(err) } : x));
    if (t) restoreComposer(t);
    return false;
  }
}

export function stopStreaming(): void {
  const t = streamingTurn();
  if (!t) return;
  invoke("ask_cancel", { id: t.id }).catch(report("ask_cancel"));
  updateTurn(t.id, stopTurn);
  set({ historyVersion: state.historyVersion + 1 });
}

export function newChat(keep: ReadonlySet<string> = new Set()): void {
  stopStreaming();
  const ids = state.composer.chips.map((c) => c.id).filter((id): id is string => !!id && id.startsWith("att-") && !keep.has(id));
  if (ids.length) invoke("attach_forget", { ids }).catch(report("attach_forget"));
  set({ turns: [], threadId: null, composer: emptyComposer() });
}

function readyChips(list: unknown[]): Chip[] {
  return list
    .filter((a): a is ReadyAttachment => !!a && typeof a === "object" && typeof (a as ReadyAttachment).id === "string")
    .map((a) => ({ key: `h-${a.id}`, id: a.id, name: String(a.name ?? ""), mime: String(a.mime ?? ""), size: Number(a.size ?? 0), preview: typeof a.preview === "string" ? a.preview : undefined, state: "ready" as const }));
}

function targetContext(target: Record<string, unknown>): AskContext | null | undefined {
  const m = target.meeting;
  if (m && typeof m === "object") {
    const o = m as Record<string, unknown>;
    return { kind: "meeting", id: o.id as string, title: typeof o.title === "string" && o.title ? o.title : "This meeting" };
  }
  if ("context" in target) return target.context && typeof target.context === "object" ? (target.context as AskContext) : null;
  return undefined;
}

// Puts a navigation target's context, draft, sources, attachments and suggestions into the composer and
// answers the draft (null without one). A new context or a draft starts afresh even before the first turn:
// text, attachments and suggestions gathered for another context must not ride along with this one.
export function takeTarget(target: Record<string, unknown>): string | null {
  const ctx = targetContext(target);
  const draft = typeof target.draft === "string" ? target.draft : null;
  const differs = ctx !== undefined && !sameContext(ctx, state.turns[0]?.context ?? state.composer.context);
  const chips = Array.isArray(target.attachments) ? readyChips(target.attachments) : null;
  if (differs || draft !== null) newChat(new Set(chips?.map((c) => c.id!)));
  const patch: Partial<ComposerState> = {};
  if (ctx !== undefined) patch.context = ctx;
  if (Array.isArray(target.sources)) patch.sources = target.sources.filter((x): x is string => typeof x === "string");
  if (chips) patch.chips = chips;
  if (Array.isArray(target.suggestions)) patch.suggestions = target.suggestions.filter((x): x is string => typeof x === "string");
  if (draft !== null) patch.text = draft;
  setComposer(patch);
  return draft;
}

export function retry(turnId: string, signedIn: boolean): void {
  const t = state.turns.find((x) => x.id === turnId);
  if (!t || t.status !== "error") return;
  set({ turns: state.turns.filter((x) => x.id !== turnId) });
  const chips: Chip[] = t.attachments.map((a) => ({ key: `r-${a.id}`, id: a.id, name: a.name, mime: a.mime, size: a.size, preview: a.preview, state: "ready" }));
  if (state.composer.text === t.question) setComposer({ text: "", chips: [] });
  void sendQuestion({ text: t.question, message: t.message, sources: t.sources, chips, context: t.context }, signedIn);
}

export async function approve(turnId: string, decisions: Decision[]): Promise<void> {
  const t = state.turns.find((x) => x.id === turnId);
  if (!t?.approval || streamingTurn()) return;
  const approval = t.approval;
  updateTurn(turnId, (x) => decide(x, decisions));
  try {
    await invoke("ask_approve", { id: turnId, runId: approval.run_id, decisions: decisionsObject(decisions), threadId: approval.thread_id ?? state.threadId });
  } catch (err) {
    updateTurn(turnId, (x) => ({ ...x, status: "error", error: errorText(err), approval, resolved: x.resolved.slice(0, -1) }));
  }
}

// Replaces the chat with one read from history.
export function openThread(threadId: string, turns: Turn[]): void {
  stopStreaming();
  set({ turns, threadId });
}

export function markQuestionnaireAnswered(turnId: string): void {
  updateTurn(turnId, (t) => ({ ...t, questionnaire: null }));
}
