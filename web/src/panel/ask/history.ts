// Reading the chat service's thread list and one thread back into turns.
import { newTurn, parseQuestions, reflow, type ConnectRequest, type Step, type Turn } from "./rules";
import { displayName } from "./rules";

export interface ThreadSummary {
  id: string;
  title: string;
  count: number;
  at: string | number | null;
}

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function listOf(r: unknown, ...keys: string[]): unknown[] {
  if (Array.isArray(r)) return r;
  const o = obj(r);
  for (const k of keys) if (o && Array.isArray(o[k])) return o[k] as unknown[];
  return [];
}

const str = (v: unknown) => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

export function historyThreads(r: unknown): ThreadSummary[] {
  const out: ThreadSummary[] = [];
  for (const t of listOf(r, "threads", "items", "data")) {
    const o = obj(t);
    if (!o || !str(o.id)) continue;
    const at = (o.updated_at ?? o.last_message_at ?? o.created_at ?? null) as string | number | null;
    const count = Number(o.message_count ?? o.messages_count ?? (Array.isArray(o.messages) ? o.messages.length : 0)) || 0;
    out.push({ id: str(o.id), title: str(o.title).trim(), count, at });
  }
  const time = (x: ThreadSummary) => (x.at === null ? 0 : typeof x.at === "number" ? x.at : Date.parse(x.at) || 0);
  return out.sort((a, b) => time(b) - time(a));
}

export function stepLabel(s: Record<string, unknown>): string {
  const d = str(s.description).trim();
  if (d) return d;
  const tool = str(s.tool_name ?? s.name).replace(/_/gu, " ").trim();
  if (tool) return tool[0].toUpperCase() + tool.slice(1);
  return "Working";
}

export function historyTurns(r: unknown): Turn[] {
  const messages = listOf(obj(r)?.thread ?? r, "messages");
  const turns: Turn[] = [];
  for (const m of messages) {
    const o = obj(m);
    if (!o) continue;
    const role = str(o.role);
    const text = str(o.content ?? o.text);
    if (role === "user") {
      turns.push(newTurn({ id: `h-${str(o.id)}`, question: text, status: "done" }));
      continue;
    }
    const last = turns[turns.length - 1];
    if (role !== "assistant" || !last) continue;
    const steps: Step[] = listOf(o.tool_steps).map((s) => {
      const so = obj(s) ?? {};
      return { label: stepLabel(so), at: 0, end: 0, ok: so.ok !== false && so.status !== "error", tool: str(so.tool_name) || undefined };
    });
    const widgets = listOf(o.widgets)
      .map((w) => obj(obj(w)?.view ?? w))
      .filter((w): w is Record<string, unknown> => !!w && !!str(w.kind));
    const connects: ConnectRequest[] = listOf(o.connects ?? (o.connect ? [o.connect] : []))
      .map((c) => obj(c))
      .filter((c): c is Record<string, unknown> => !!c && !!str(c.toolkit))
      .map((c) => ({ toolkit: str(c.toolkit), name: str(c.name) || displayName(str(c.toolkit)), reconnect: c.reconnect === true }));
    turns[turns.length - 1] = {
      ...last,
      answer: last.answer ? `${last.answer}\n\n${reflow(text)}` : reflow(text),
      steps: [...last.steps, ...steps],
      widgets: [...last.widgets, ...widgets],
      connects: [...last.connects, ...connects],
      questionnaire: o.questionnaire ? parseQuestions(obj(o.questionnaire)?.questions ?? o.questionnaire) : last.questionnaire,
    };
  }
  if (turns.length === 0) throw new Error("That conversation is empty.");
  return turns;
}
