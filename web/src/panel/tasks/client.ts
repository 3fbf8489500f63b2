import { useCallback, useRef } from "react";
import { apiRequest, invalidate, kvGet, kvSet } from "../../lib/api";
import { invoke } from "../../lib/ipc";
import { errorText } from "../../lib/errors";
import { OFFLINE_EDIT, createBody, parseTask, patchBody, tmpTask, type Task } from "./model";

export const taskPath = (id: string) => `/api/v1/tasks/${encodeURIComponent(id)}`;
const sourcesPath = (taskId: string) => `${taskPath(taskId)}/sources`;

// The lists: a page of tasks (older ones after `before`), the counts, the projects and the evidence of all.
export const listTasks = (scope: string, q: string, more: { status?: string; before?: string } = {}) => apiRequest("/api/v1/tasks/", { base: "chat", query: { scope, q, status: more.status, limit: 50, before: more.before } });
export const taskCounts = (scope: string, tz: string | undefined) => apiRequest<Record<string, number>>("/api/v1/tasks/counts", { base: "chat", query: { scope, tz } });
export const projects = () => apiRequest("/api/v1/tasks/projects", { base: "chat" });
export const allEvidence = () => invoke<unknown>("task_evidence", {});

// What the lists keep on this computer: the tasks seen (and since when), the layout, the project filter and
// the collapsed groups.
export const seenTasks = () => kvGet("ui.tasks.seen");
export const storeSeenTasks = (seen: unknown) => kvSet("ui.tasks.seen", seen);
export const seenSince = () => kvGet("ui.tasks.since");
export const storeSeenSince = (at: number) => kvSet("ui.tasks.since", at);
export const tasksLayout = () => kvGet("ui.tasks.view");
export const storeTasksLayout = (mode: string) => kvSet("ui.tasks.view", mode);
export const projectFilter = () => kvGet("ui.tasks.project_filter");
export const storeProjectFilter = (value: unknown) => kvSet("ui.tasks.project_filter", value);
export const collapsedGroups = () => kvGet("ui.tasks.collapsed");
export const storeCollapsedGroups = (groups: string[]) => kvSet("ui.tasks.collapsed", groups);

// A task's page: its detail, evidence and suggestions, comments, sources, and the people it can go to.
export const taskDetail = (id: string) => apiRequest(taskPath(id), { base: "chat" });
export const taskEvidence = (taskId: string) => invoke<unknown>("task_evidence", { taskId });
export const acceptSuggestion = (id: string | number) => invoke("task_suggestion_resolve", { id, action: "accept" });
export const addComment = (taskId: string, content: string) => apiRequest(`${taskPath(taskId)}/activity`, { base: "chat", method: "POST", body: { content } });
export const orgUsers = () => apiRequest("/api/v1/tasks/org-users", { base: "chat" });
export const taskSources = (taskId: string) => apiRequest(sourcesPath(taskId), { base: "chat" });
export const linkThread = (taskId: string, ref: string) => apiRequest(sourcesPath(taskId), { base: "chat", method: "POST", body: { provider: "email", kind: "thread", ref } });
export const unlinkSource = (taskId: string, id: string) => apiRequest(`${sourcesPath(taskId)}/${encodeURIComponent(id)}`, { base: "chat", method: "DELETE" });
export const mailMentionSearch = (q: string) => apiRequest("/api/v1/chat/mentions/search", { base: "chat", query: { q, scope: "local", limit: 8 } });
export const openTaskOnWeb = (id: string) => invoke("open_web", { path: `/tasks/${encodeURIComponent(id)}` });
export const openLink = (url: string) => invoke("open_link", { url });

// The agent that works on a task: what it did after `after` (with the steps shown open), starting, stopping
// and deciding on the steps that wait for approval.
const agentPath = (id: string) => `/api/v1/chat/task-agent/${encodeURIComponent(id)}`;
export const agentRun = (taskId: string, after: string | undefined, open: string | undefined) => apiRequest(agentPath(taskId), { base: "chat", query: { after, open } });
export const startAgent = (taskId: string, body: { instructions?: string }) => apiRequest(`${agentPath(taskId)}/start`, { base: "chat", method: "POST", body });
export const stopAgent = (taskId: string) => apiRequest(`${agentPath(taskId)}/stop`, { base: "chat", method: "POST", body: {} });
export const decideAgentSteps = (taskId: string, body: unknown) => apiRequest(`${agentPath(taskId)}/approve`, { base: "chat", method: "POST", body });

// Edits are shown at once and put back when the backend refuses them; offline nothing is attempted.
export function useTaskClient(opts: { offline: boolean; setTasks: (f: (old: Task[]) => Task[]) => void; changed: () => void }) {
  const ref = useRef(opts);
  ref.current = opts;

  // `shown` holds what the page shows with the change but does not send, such as an assignee's name.
  const patch = useCallback(async (task: Task, change: Partial<Task>, shown: Partial<Task> = {}): Promise<Task> => {
    const { offline, setTasks, changed } = ref.current;
    if (offline) throw new Error(OFFLINE_EDIT);
    setTasks((list) => list.map((t) => (t.id === task.id ? { ...t, ...shown, ...change } : t)));
    try {
      const answer = parseTask(await apiRequest(taskPath(task.id), { base: "chat", method: "PATCH", body: patchBody(change) }));
      const merged: Task = { ...task, ...shown, ...change, ...(answer ?? {}) };
      // An answer that leaves a shown field empty keeps what the page showed.
      for (const [k, v] of Object.entries(shown)) if ((merged as unknown as Record<string, unknown>)[k] == null) Object.assign(merged, { [k]: v });
      // Nor does an answer without the assignee's name lose the name of an assignee it keeps.
      if (!merged.assignee && merged.assignee_user_id && merged.assignee_user_id === task.assignee_user_id) merged.assignee = task.assignee;
      setTasks((list) => list.map((t) => (t.id === task.id ? merged : t)));
      invalidate("tasks:");
      changed();
      return merged;
    } catch (err) {
      setTasks((list) => list.map((t) => (t.id === task.id ? task : t)));
      throw new Error(errorText(err), { cause: err });
    }
  }, []);

  const create = useCallback(async (input: { title: string; due_date?: string | null; description?: string | null; project_id?: string | null }): Promise<Task> => {
    const { offline, setTasks, changed } = ref.current;
    if (offline) throw new Error(OFFLINE_EDIT);
    const tmp = tmpTask(input.title, Date.now(), input.due_date ?? null);
    setTasks((list) => [tmp, ...list]);
    try {
      const made = parseTask(await apiRequest("/api/v1/tasks/", { base: "chat", method: "POST", body: createBody(input) }));
      if (!made) throw new Error("Vory couldn’t do that. Try again.");
      setTasks((list) => list.map((t) => (t.id === tmp.id ? made : t)));
      invalidate("tasks:");
      changed();
      return made;
    } catch (err) {
      setTasks((list) => list.filter((t) => t.id !== tmp.id));
      throw new Error(errorText(err), { cause: err });
    }
  }, []);

  const cancel = useCallback(async (task: Task): Promise<void> => {
    const { offline, setTasks, changed } = ref.current;
    if (offline) throw new Error(OFFLINE_EDIT);
    setTasks((list) => list.map((t) => (t.id === task.id ? { ...t, status: "cancelled" } : t)));
    try {
      await apiRequest(taskPath(task.id), { base: "chat", method: "DELETE" });
      invalidate("tasks:");
      changed();
    } catch (err) {
      setTasks((list) => list.map((t) => (t.id === task.id ? task : t)));
      throw new Error(errorText(err), { cause: err });
    }
  }, []);

  return { patch, create, cancel };
}
