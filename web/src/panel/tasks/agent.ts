// The task agent's run as the page shows it: the backend's events folded into steps, newest state per id.

export type AgentEventType = "agent_started" | "agent_step" | "agent_approval" | "agent_done" | "agent_error" | "agent_stopped";

export interface AgentAction {
  tool_use_id: string;
  summary: string;
}

export interface AgentStep {
  id: string;
  type: AgentEventType;
  label: string;
  state: "running" | "failed" | "pending" | "approved" | "rejected" | "expired" | "done";
  detail: string | null;
  actions: AgentAction[];
}

export interface AgentRun {
  steps: AgentStep[];
  after: string | null;
  live: boolean;
}

export const emptyRun = (): AgentRun => ({ steps: [], after: null, live: false });

const TYPES = new Set<string>(["agent_started", "agent_step", "agent_approval", "agent_done", "agent_error", "agent_stopped"]);
const ENDS = new Set<string>(["agent_done", "agent_error", "agent_stopped"]);
const APPROVAL_STATES: Record<string, AgentStep["state"]> = { pending: "pending", approved: "approved", rejected: "rejected", expired: "expired" };
const APPROVAL_LABEL: Record<string, string> = { pending: "Needs your approval", approved: "Approved", rejected: "Rejected", expired: "Approval expired" };
const FIXED_LABEL: Record<string, string> = { agent_started: "Started working", agent_done: "Finished", agent_error: "Hit a problem", agent_stopped: "Stopped" };

const text = (v: unknown) => (typeof v === "string" && v.trim() ? v.trim() : null);

function parseActions(v: unknown): AgentAction[] {
  if (!Array.isArray(v)) return [];
  return v.flatMap((a) => {
    const o = a && typeof a === "object" ? (a as Record<string, unknown>) : null;
    const id = o && text(o.tool_use_id);
    return id ? [{ tool_use_id: id, summary: text(o.summary) ?? text(o.name) ?? id }] : [];
  });
}

export function parseAgentEvent(raw: unknown): AgentStep | null {
  const e = raw && typeof raw === "object" ? (raw as Record<string, unknown>) : null;
  if (!e) return null;
  const id = typeof e.id === "number" ? String(e.id) : text(e.id);
  const type = typeof e.type === "string" && TYPES.has(e.type) ? (e.type as AgentEventType) : null;
  if (!id || !type) return null;
  const detail = text(e.text) ?? text(e.message);
  if (type === "agent_step") {
    return { id, type, label: detail ?? text(e.tool) ?? "Working", state: e.status === "failed" ? "failed" : e.status === "done" ? "done" : "running", detail: null, actions: [] };
  }
  if (type === "agent_approval") {
    const actions = parseActions(e.actions);
    // An approval that asks nothing can't be answered; it changes nothing.
    if (!actions.length) return null;
    const status = typeof e.status === "string" && APPROVAL_STATES[e.status] ? e.status : "pending";
    return { id, type, label: APPROVAL_LABEL[status], state: APPROVAL_STATES[status], detail, actions };
  }
  return { id, type, label: FIXED_LABEL[type], state: type === "agent_error" ? "failed" : "done", detail, actions: [] };
}

// The answer of a poll: a list of events, or an object with `events` and perhaps `live` or `status`.
export function applyAgentAnswer(run: AgentRun, answer: unknown): AgentRun {
  const o = answer && typeof answer === "object" && !Array.isArray(answer) ? (answer as Record<string, unknown>) : null;
  const list = Array.isArray(answer) ? answer : Array.isArray(o?.events) ? (o!.events as unknown[]) : [];
  const steps = [...run.steps];
  let after = run.after;
  let ended = false;
  for (const raw of list) {
    const step = parseAgentEvent(raw);
    if (!step) continue;
    after = step.id;
    if (ENDS.has(step.type)) ended = true;
    const at = steps.findIndex((s) => s.id === step.id);
    if (at >= 0) steps[at] = step;
    else steps.push(step);
  }
  const stated = typeof o?.live === "boolean" ? o.live : typeof o?.status === "string" ? o.status === "running" || o.status === "waiting" : null;
  return { steps, after, live: ended ? false : (stated ?? run.live) };
}

// The body of /approve: every action of the approval, each approved or not.
export function approvalBody(step: AgentStep, approve: boolean): { decisions: { tool_use_id: string; approve: boolean }[] } {
  return { decisions: step.actions.map((a) => ({ tool_use_id: a.tool_use_id, approve })) };
}

export const pendingApproval = (run: AgentRun) => run.steps.find((s) => s.type === "agent_approval" && s.state === "pending") ?? null;
