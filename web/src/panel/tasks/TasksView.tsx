import { ChevronLeft } from "lucide-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import { Button, Skeleton } from "../../kit/Button";
import { apiRequest, kvGet, kvSet, useCached } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { invoke, useEvent } from "../../lib/ipc";
import { whenLabel } from "../../lib/naming";
import { ErrorBlock } from "../Blocks";
import { AskComposer } from "../ask/handover";
import { PulseList } from "../pulse/PulseList";
import { TaskAgent } from "./TaskAgent";
import { usePulse } from "../pulse/usePulse";
import { Empty, NoticeLine, Tabs, isOffline, useNotice, type ViewProps } from "../viewKit";
import { taskPath, useTaskClient } from "./client";
import { PRIORITY_LABEL, STATUS_LABEL, dueFromTitle, dueLabel, isOpen, isOwn, ownGroup, parseTask, parseTaskPage, statusGroup, type Subtask, type Task, type TaskPriority, type TaskStatus } from "./model";

type Scope = "mine" | "team" | "org";
type Mode = "list" | "board";

const tz = () => {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone;
  } catch {
    return "UTC";
  }
};

interface ListState {
  tasks: Task[];
  next: string | null;
}

const OWN_GROUPS = ["Overdue", "Today", "This week", "Later", "Others' follow-ups"] as const;
const STATUS_GROUPS = ["To do", "In progress", "Waiting", "Done today"] as const;
const BOARD: { status: TaskStatus; label: string }[] = [
  { status: "open", label: "To do" },
  { status: "in_progress", label: "In progress" },
  { status: "waiting", label: "Waiting" },
  { status: "done", label: "Done" },
];

export function TasksView({ target, snapshot }: ViewProps) {
  const offline = isOffline(snapshot);
  const [scope, setScope] = useState<Scope>("mine");
  const [mode, setMode] = useState<Mode>("list");
  const [q, setQ] = useState("");
  const [debounced, setDebounced] = useState("");
  const [openId, setOpenId] = useState<string | null>(typeof target?.id === "string" ? target.id : null);
  const [pulseOpen, setPulseOpen] = useState(false);
  const [archive, setArchive] = useState(false);
  const [moreError, setMoreError] = useState<string | null>(null);
  const [loadingMore, setLoadingMore] = useState(false);
  const { notice, show } = useNotice(6000);

  useEffect(() => {
    void kvGet("ui.tasks.view").then((v) => (v === "list" || v === "board") && setMode(v));
  }, []);
  useEffect(() => {
    const t = setTimeout(() => setDebounced(q.trim()), 250);
    return () => clearTimeout(t);
  }, [q]);

  const key = `tasks:list:${scope}:${debounced}`;
  const list = useCached<ListState>(key, () => apiRequest("/api/v1/tasks/", { base: "chat", query: { scope, q: debounced, limit: 50 } }).then(parseTaskPage), { refreshMs: 120_000 });
  const counts = useCached<Record<string, number>>(`tasks:counts:${scope}`, () => apiRequest("/api/v1/tasks/counts", { base: "chat", query: { scope, tz: tz() } }), { refreshMs: 120_000 });
  const setTasks = useCallback((f: (old: Task[]) => Task[]) => list.mutate((old) => ({ tasks: f(old?.tasks ?? []), next: old?.next ?? null })), [list.mutate]);
  const client = useTaskClient({ offline, setTasks, changed: counts.refresh });
  const pulse = usePulse(offline);
  useEvent("task:evidence", () => undefined);

  const loadMore = () => {
    const cursor = list.data?.next;
    if (!cursor || loadingMore) return;
    setLoadingMore(true);
    apiRequest("/api/v1/tasks/", { base: "chat", query: { scope, q: debounced, limit: 50, before: cursor } })
      .then(
        (v) => {
          const page = parseTaskPage(v);
          list.mutate((old) => {
            const have = new Set((old?.tasks ?? []).map((t) => t.id));
            return { tasks: [...(old?.tasks ?? []), ...page.tasks.filter((t) => !have.has(t.id))], next: page.next };
          });
          setMoreError(null);
        },
        (e) => setMoreError(errorText(e)),
      )
      .finally(() => setLoadingMore(false));
  };

  const tasks = list.data?.tasks ?? [];
  const shown = tasks.filter((t) => t.status !== "cancelled");
  const open = openId ? tasks.find((t) => t.id === openId) : null;
  const now = Date.now();

  const markDone = (t: Task) =>
    client.patch(t, { status: "done" }).then(
      () => show({ text: `Marked done: ${t.title}`, action: { label: "Undo", run: () => void client.patch({ ...t, status: "done" }, { status: t.status }).then(() => undefined, (e) => show({ text: `Couldn’t undo: ${errorText(e)}`, tone: "error" })) } }),
      (e) => show({ text: `Couldn’t mark “${t.title}” done: ${errorText(e)}`, tone: "error" }),
    );
  const reopen = (t: Task) =>
    client.patch(t, { status: "open" }).then(
      () => show({ text: `Reopened: ${t.title}` }),
      (e) => show({ text: `Couldn’t reopen “${t.title}”: ${errorText(e)}`, tone: "error" }),
    );
  const dismiss = (t: Task) =>
    client.cancel(t).then(
      () => show({ text: `Dismissed: ${t.title}` }),
      (e) => show({ text: `Couldn’t dismiss “${t.title}”: ${errorText(e)}`, tone: "error" }),
    );
  const add = (raw: string) => {
    const { title, due } = dueFromTitle(raw, Date.now());
    if (!title) return;
    return client.create({ title, due_date: due }).then(
      (t) => show({ text: `Added: ${t.title}` }),
      (e) => show({ text: `Task not added: ${errorText(e)}`, tone: "error" }),
    );
  };

  if (open) return <TaskDetail task={open} offline={offline} client={client} onBack={() => setOpenId(null)} notice={show} />;
  if (openId && list.data && !open) return <MissingTask id={openId} offline={offline} onBack={() => setOpenId(null)} notice={show} changed={() => (list.refresh(), counts.refresh())} />;
  if (archive)
    return (
      <div className="flex h-full flex-col overflow-y-auto" data-view="tasks">
        <NoticeLine notice={notice} />
        <Archive scope={scope} q={debounced} offline={offline} onBack={() => setArchive(false)} onOpen={setOpenId} notice={show} />
      </div>
    );

  const groups = scope === "mine" ? OWN_GROUPS.map((g) => ({ label: g, items: shown.filter((t) => isOpen(t) && ownGroup(t, now) === g) })) : STATUS_GROUPS.map((g) => ({ label: g, items: shown.filter((t) => statusGroup(t, now) === g) }));
  const row = (t: Task) => <TaskRow key={t.id} task={t} now={now} onOpen={() => setOpenId(t.id)} onDone={() => void markDone(t)} onReopen={() => void reopen(t)} onDismiss={() => void dismiss(t)} />;

  return (
    <div className="flex h-full flex-col" data-view="tasks">
      <div className="flex flex-wrap items-center gap-2 border-b border-border px-4 py-2">
        <Tabs
          label="Whose tasks"
          value={scope}
          onChange={setScope}
          tabs={[
            { id: "mine", label: "Mine" },
            { id: "team", label: "Team" },
            { id: "org", label: "Org" },
          ]}
        />
        <input type="search" aria-label="Search tasks" placeholder="Search tasks" value={q} onChange={(e) => setQ(e.target.value)} onKeyDown={(e) => e.key === "Enter" && q.trim() && !shown.length && void Promise.resolve(add(q)).then(() => setQ(""))} className="h-7 min-w-0 flex-1 rounded-sm border border-border bg-background px-2 text-[12.5px]" />
        <Tabs
          label="View"
          value={mode}
          onChange={(m) => (setMode(m), void kvSet("ui.tasks.view", m))}
          tabs={[
            { id: "list", label: "List" },
            { id: "board", label: "Board" },
          ]}
        />
        <Button size="sm" variant="ghost" onClick={() => setArchive(true)}>
          Archive
        </Button>
        <Button size="sm" variant={pulseOpen ? "primary" : "ghost"} onClick={() => setPulseOpen(!pulseOpen)}>
          {`Pulse${pulse.items.length ? ` ${pulse.items.length}` : ""}`}
        </Button>
      </div>
      {counts.data && (
        <p className="px-4 pt-1.5 text-[12px] text-muted-foreground">
          {[counts.data.overdue && `${counts.data.overdue} overdue`, counts.data.due_today && `${counts.data.due_today} due today`, counts.data.open && `${counts.data.open} open`, counts.data.waiting && `${counts.data.waiting} waiting on others`].filter(Boolean).join(" · ") || "Nothing owed right now"}
        </p>
      )}
      <NoticeLine notice={notice} />
      {pulseOpen && (
        <div className="border-b border-border">
          <PulseList items={pulse.items} accept={pulse.accept} dismiss={pulse.dismiss} onOpenTask={(id) => setOpenId(id)} onReply={() => undefined} />
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto" onScroll={(e) => e.currentTarget.scrollTop + e.currentTarget.clientHeight >= e.currentTarget.scrollHeight - 40 && loadMore()}>
        {list.error && !list.data ? (
          <ErrorBlock error={list.error} title="Tasks didn’t load" onRetry={list.refresh} />
        ) : !list.data ? (
          <div className="p-4">
            <p className="pb-2 text-[12.5px] text-muted-foreground">Waking the tasks service</p>
            <Skeleton rows={5} />
          </div>
        ) : (
          <>
            {list.error && <p className="px-4 py-1 text-[12.5px] text-destructive">Couldn’t refresh</p>}
            <NewTask onAdd={add} />
            {q.trim() && !shown.length && <p className="px-4 py-2 text-[13px] text-muted-foreground">{`Nothing matches “${q.trim()}”. Enter adds it as a task.`}</p>}
            {mode === "list" ? (
              groups
                .filter((g) => g.items.length)
                .map((g) => (
                  <section key={g.label} aria-label={g.label}>
                    <h3 className="px-4 pt-3 pb-1 text-[11.5px] font-semibold text-muted-foreground uppercase">{g.label}</h3>
                    <ul>{g.items.map(row)}</ul>
                  </section>
                ))
            ) : (
              <div className="flex gap-2 overflow-x-auto p-3">
                {BOARD.map((c) => (
                  <section
                    key={c.status}
                    aria-label={c.label}
                    className="flex w-56 shrink-0 flex-col rounded-sm bg-secondary p-2"
                    onDragOver={(e) => e.preventDefault()}
                    onDrop={(e) => {
                      const t = shown.find((x) => x.id === e.dataTransfer.getData("text/x-task"));
                      if (!t || t.status === c.status) return;
                      void client.patch(t, { status: c.status }).then(
                        () => show({ text: `Moved to ${c.label}: ${t.title}` }),
                        (err) => show({ text: `Couldn’t save Status: ${errorText(err)}`, tone: "error" }),
                      );
                    }}
                  >
                    <h3 className="pb-1 text-[11.5px] font-semibold text-muted-foreground uppercase">{c.label}</h3>
                    {shown
                      .filter((t) => (c.status === "open" ? t.status === "open" : t.status === c.status))
                      .map((t) => (
                        <button key={t.id} type="button" draggable onDragStart={(e) => e.dataTransfer.setData("text/x-task", t.id)} onClick={() => setOpenId(t.id)} className="mb-1 rounded-sm bg-card px-2 py-1.5 text-left text-[12.5px]" data-row>
                          {t.title}
                        </button>
                      ))}
                  </section>
                ))}
              </div>
            )}
            {list.data.next && (
              <div className="px-4 py-2 text-[12.5px] text-muted-foreground">
                {moreError ? (
                  <span>
                    {`More tasks didn’t load: ${moreError} `}
                    <Button size="sm" variant="ghost" onClick={loadMore}>
                      Retry
                    </Button>
                  </span>
                ) : loadingMore ? (
                  "Loading more"
                ) : (
                  "Further down the list. Scroll to load it."
                )}
              </div>
            )}
          </>
        )}
      </div>
    </div>
  );
}

function TaskRow({ task: t, now, onOpen, onDone, onReopen, onDismiss }: { task: Task; now: number; onOpen: () => void; onDone: () => void; onReopen: () => void; onDismiss: () => void }) {
  const due = dueLabel(t.due_date, now);
  return (
    <li className="flex items-center gap-2 px-4 py-1.5 text-[13px] hover:bg-secondary" data-row>
      <input type="checkbox" aria-label={t.status === "done" ? `Reopen ${t.title}` : `Mark done: ${t.title}`} checked={t.status === "done"} onChange={t.status === "done" ? onReopen : onDone} />
      <button type="button" onClick={onOpen} className="min-w-0 flex-1 truncate text-left">
        {t.title}
      </button>
      {!isOwn(t) && t.assignee && <span className="text-[11.5px] text-muted-foreground">{t.assignee}</span>}
      {due && <span className={`shrink-0 text-[11.5px] ${due.startsWith("Was") ? "text-destructive" : "text-muted-foreground"}`}>{due}</span>}
      <Button size="sm" variant="plain" onClick={onDismiss} aria-label={`Dismiss ${t.title}`}>
        ×
      </Button>
    </li>
  );
}

function NewTask({ onAdd }: { onAdd: (title: string) => Promise<void> | undefined }) {
  const [title, setTitle] = useState("");
  const [busy, setBusy] = useState(false);
  const submit = () => {
    if (!title.trim()) return;
    setBusy(true);
    const p = onAdd(title);
    setTitle("");
    void Promise.resolve(p).finally(() => setBusy(false));
  };
  return (
    <div className="flex gap-2 px-4 pt-3">
      <input aria-label="Task title" placeholder="Task title" value={title} onChange={(e) => setTitle(e.target.value)} onKeyDown={(e) => e.key === "Enter" && submit()} className="h-8 min-w-0 flex-1 rounded-sm border border-border bg-background px-2 text-[13px]" />
      <Button size="sm" onClick={submit} busy={busy}>
        {busy ? "Adding" : "Add task"}
      </Button>
    </div>
  );
}

// A task that is not in the shown list (another scope, the archive, a link from elsewhere) is fetched
// on its own and edited in place.
function MissingTask({ id, offline, onBack, notice, changed }: { id: string; offline: boolean; onBack: () => void; notice: ReturnType<typeof useNotice>["show"]; changed: () => void }) {
  const [task, setTask] = useState<Task | null | undefined>(undefined);
  useEffect(() => {
    apiRequest(taskPath(id), { base: "chat" }).then((v) => setTask(parseTask(v)), () => setTask(null));
  }, [id]);
  const setTasks = useCallback((f: (old: Task[]) => Task[]) => setTask((t) => (t ? (f([t])[0] ?? t) : t)), []);
  const client = useTaskClient({ offline, setTasks, changed });
  if (task === undefined) return <Skeleton rows={4} className="p-4" />;
  if (task) return <TaskDetail task={task} offline={offline} client={client} onBack={onBack} notice={notice} />;
  return (
    <div className="p-4">
      <Button size="sm" variant="ghost" icon={<ChevronLeft size={14} />} onClick={onBack}>
        Back to tasks
      </Button>
      <Empty title="This task is no longer available" lines={["It may have been cancelled or moved out of your view."]} />
    </div>
  );
}

function Archive({ scope, q, offline, onBack, onOpen, notice }: { scope: Scope; q: string; offline: boolean; onBack: () => void; onOpen: (id: string) => void; notice: ReturnType<typeof useNotice>["show"] }) {
  const list = useCached<ListState>(`tasks:list:${scope}:${q}:done`, () => apiRequest("/api/v1/tasks/", { base: "chat", query: { scope, q, status: "done", limit: 50 } }).then(parseTaskPage), { refreshMs: 120_000 });
  const setTasks = useCallback((f: (old: Task[]) => Task[]) => list.mutate((old) => ({ tasks: f(old?.tasks ?? []), next: old?.next ?? null })), [list.mutate]);
  const client = useTaskClient({ offline, setTasks, changed: () => undefined });
  const now = Date.now();
  const closed = (list.data?.tasks ?? []).filter((t) => t.status === "done" || t.status === "cancelled");
  const reopen = (t: Task) =>
    client.patch(t, { status: "open" }).then(
      () => notice({ text: `Reopened: ${t.title}` }),
      (e) => notice({ text: `Couldn’t reopen “${t.title}”: ${errorText(e)}`, tone: "error" }),
    );
  return (
    <section aria-label="Archive" className="flex flex-col">
      <Button size="sm" variant="ghost" icon={<ChevronLeft size={14} />} onClick={onBack} className="m-2 self-start">
        Back to open tasks
      </Button>
      {list.error && !list.data ? (
        <Empty title="Tasks didn’t load" lines={[list.error]} />
      ) : !list.data ? (
        <Skeleton rows={4} className="p-4" />
      ) : !closed.length ? (
        <Empty title="Nothing archived yet." />
      ) : (
        <ul>
          {closed.map((t) => (
            <li key={t.id} data-row className="flex items-center gap-2 border-b border-border px-4 py-1.5 text-[13px]">
              <button type="button" className="min-w-0 flex-1 truncate text-left text-muted-foreground line-through" onClick={() => onOpen(t.id)}>
                {t.title}
              </button>
              <span className="text-[11.5px] text-muted-foreground">{`Closed ${whenLabel(t.updated_at, now)}`}</span>
              {t.status === "done" && (
                <Button size="sm" variant="ghost" onClick={() => void reopen(t)}>
                  Reopen
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

interface Evidence {
  id: string | number;
  kind: string;
  label: string;
  detail: string | null;
  at_ms: number;
  suggestion: string | null;
}

function TaskDetail({ task, offline, client, onBack, notice }: { task: Task; offline: boolean; client: ReturnType<typeof useTaskClient>; onBack: () => void; notice: ReturnType<typeof useNotice>["show"] }) {
  const [title, setTitle] = useState(task.title);
  const [desc, setDesc] = useState(task.description ?? "");
  const [comment, setComment] = useState("");
  const [error, setError] = useState<string | null>(null);
  const evidence = useCached<Evidence[]>(`tasks:evidence:${task.id}`, () => invoke<unknown>("task_evidence", { taskId: task.id }).then((v) => (Array.isArray(v) ? (v as Evidence[]) : [])));
  useEvent<{ task_id?: string }>("task:evidence", (p) => (!p?.task_id || p.task_id === task.id) && evidence.refresh());
  useEffect(() => setTitle(task.title), [task.title]);
  const save = (field: string, change: Partial<Task>, value: string) =>
    client.patch(task, change).then(
      () => notice({ text: `${field} saved: ${value}` }),
      (e) => setError(`${field} not saved: ${errorText(e)}`),
    );
  const now = Date.now();
  const sel = "h-7 rounded-sm border border-border bg-background px-1 text-[12.5px]";
  const evidenceText = useMemo(() => evidence.data ?? [], [evidence.data]);
  return (
    <div className="flex h-full flex-col gap-3 overflow-y-auto px-5 py-3 text-[13px]" data-view="task">
      <Button size="sm" variant="ghost" icon={<ChevronLeft size={14} />} onClick={onBack} className="self-start">
        Back to tasks
      </Button>
      {offline && <p className="text-warn">Offline. Edits need a connection.</p>}
      {error && <p className="text-destructive">{error}</p>}
      <input aria-label="Edit title (E)" value={title} onChange={(e) => setTitle(e.target.value)} onBlur={() => title.trim() && title !== task.title && void save("Title", { title: title.trim() }, title.trim())} className="rounded-sm border border-transparent px-1 text-[16px] font-semibold hover:border-border" />
      <textarea aria-label="Description" placeholder="Add a description…" value={desc} onChange={(e) => setDesc(e.target.value)} onBlur={() => desc !== (task.description ?? "") && void save("Description", { description: desc }, desc || "none")} rows={3} className="rounded-sm border border-border bg-background px-2 py-1" />
      <div className="flex flex-wrap gap-2">
        <select aria-label="Status" className={sel} value={task.status} onChange={(e) => void save("Status", { status: e.target.value as TaskStatus }, STATUS_LABEL[e.target.value as TaskStatus])}>
          {(["open", "in_progress", "waiting", "done", "cancelled"] as TaskStatus[]).map((s) => (
            <option key={s} value={s}>
              {s === "in_progress" ? "In progress" : STATUS_LABEL[s]}
            </option>
          ))}
        </select>
        <select aria-label="Priority" className={sel} value={task.priority} onChange={(e) => void save("Priority", { priority: e.target.value as TaskPriority }, PRIORITY_LABEL[e.target.value as TaskPriority])}>
          {(Object.keys(PRIORITY_LABEL) as TaskPriority[]).map((p) => (
            <option key={p} value={p}>
              {PRIORITY_LABEL[p]}
            </option>
          ))}
        </select>
        <input type="date" aria-label="Due date" className={sel} value={task.due_date?.slice(0, 10) ?? ""} onChange={(e) => void save("Due date", { due_date: e.target.value || null }, e.target.value || "No date")} />
        {task.due_date && <span className="self-center text-muted-foreground">{dueLabel(task.due_date, now)}</span>}
      </div>
      <Subtasks task={task} offline={offline} client={client} onError={setError} />
      <TaskAgent taskId={task.id} offline={offline} />
      <section aria-label="Comments" className="flex flex-col gap-1">
        <h3 className="text-[12px] font-semibold text-muted-foreground uppercase">Comments</h3>
        <div className="flex gap-2">
          <input aria-label="Comment" value={comment} onChange={(e) => setComment(e.target.value)} className="h-8 flex-1 rounded-sm border border-border bg-background px-2" />
          <Button
            size="sm"
            onClick={() => {
              if (!comment.trim()) return;
              if (offline) return setError("Edits need a connection. Nothing was changed.");
              apiRequest(`${taskPath(task.id)}/activity`, { base: "chat", method: "POST", body: { content: comment.trim() } }).then(
                () => setComment(""),
                (e) => setError(`Comment not posted: ${errorText(e)}`),
              );
            }}
          >
            Comment
          </Button>
        </div>
      </section>
      <section aria-label="Around this task" className="flex flex-col gap-1">
        <h3 className="text-[12px] font-semibold text-muted-foreground uppercase">Around this task</h3>
        {evidenceText.map((ev) => (
          <div key={String(ev.id)} className="rounded-sm border border-border px-3 py-2" data-row>
            <p>{ev.label}</p>
            {ev.detail && <p className="text-[12px] text-muted-foreground">{ev.detail}</p>}
            {ev.suggestion === "done" && (
              <p className="mt-1 flex items-center gap-2">
                Looks finished. Mark done?
                <Button size="sm" onClick={() => invoke("task_suggestion_resolve", { id: ev.id, action: "accept" }).then(evidence.refresh, (e) => setError(errorText(e)))}>
                  Mark done
                </Button>
              </p>
            )}
            {ev.suggestion === "note" && (
              <p className="mt-1 flex items-center gap-2">
                Add this to the task’s activity?
                <Button size="sm" onClick={() => invoke("task_suggestion_resolve", { id: ev.id, action: "accept" }).then(evidence.refresh, (e) => setError(errorText(e)))}>
                  Add
                </Button>
              </p>
            )}
          </div>
        ))}
      </section>
      <div className="sticky bottom-0 mt-auto bg-background pt-2">
        <AskComposer context={{ kind: "task", id: task.id, title: task.title }} />
      </div>
    </div>
  );
}

function Subtasks({ task, offline, client, onError }: { task: Task; offline: boolean; client: ReturnType<typeof useTaskClient>; onError: (e: string | null) => void }) {
  const [draft, setDraft] = useState("");
  const steps = task.steps ?? [];
  const save = (next: Subtask[]) => {
    if (offline) return onError("Edits need a connection. Nothing was changed.");
    onError(null);
    return client.patch(task, { steps: next }).then(
      () => undefined,
      (e) => onError(`Subtasks not saved: ${errorText(e)}`),
    );
  };
  const add = () => {
    const title = draft.trim();
    if (!title) return;
    setDraft("");
    void save([...steps, { title, done: false }]);
  };
  return (
    <section aria-label="Subtasks" className="flex flex-col gap-1">
      <h3 className="text-[12px] font-semibold text-muted-foreground uppercase">Subtasks</h3>
      <ul className="flex flex-col gap-0.5">
        {steps.map((st, i) => (
          <li key={`${i}-${st.title}`} className="flex items-center gap-2">
            <input type="checkbox" aria-label={st.title} checked={st.done} onChange={() => void save(steps.map((x, k) => (k === i ? { ...x, done: !x.done } : x)))} />
            <span className={st.done ? "text-muted-foreground line-through" : ""}>{st.title}</span>
          </li>
        ))}
      </ul>
      <div className="flex gap-2">
        <input aria-label="Add a subtask" placeholder="Add subtask…" value={draft} onChange={(e) => setDraft(e.target.value)} onKeyDown={(e) => e.key === "Enter" && add()} className="h-8 flex-1 rounded-sm border border-border bg-background px-2" />
      </div>
    </section>
  );
}
