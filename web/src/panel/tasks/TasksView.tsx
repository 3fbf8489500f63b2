import { ChevronLeft, ChevronRight } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Button, Skeleton } from "../../kit/Button";
import { useCached } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { useEvent } from "../../lib/ipc";
import { whenLabel } from "../../lib/naming";
import { ErrorBlock } from "../Blocks";
import { PulseList } from "../pulse/PulseList";
import { usePulse } from "../pulse/usePulse";
import { Empty, NoticeLine, Tabs, isOffline, useNotice, type ViewProps } from "../viewKit";
import { TaskDetail, type Me, type TaskActions } from "./TaskDetail";
import * as api from "./client";
import { useTaskClient } from "./client";
import { dueFromTitle, dueLabel, isOpen, isOwn, ownGroup, parseTask, parseTaskPage, statusGroup, type Task, type TaskStatus } from "./model";
import { byProject, collapsedFrom, effectiveFilter, emptyFilterLine, isUnseen, markSeen, parseProjects, projectFilterFrom, projectFilterValue, seenFrom, sinceFrom, type Project, type ProjectFilter, type Seen } from "./rules";

type Scope = "mine" | "team" | "org";
type Mode = "list" | "board";
type Notify = ReturnType<typeof useNotice>["show"];
type Client = ReturnType<typeof useTaskClient>;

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
const ALL_GROUPS: readonly string[] = [...OWN_GROUPS, ...STATUS_GROUPS];
const BOARD: { status: TaskStatus; label: string }[] = [
  { status: "open", label: "To do" },
  { status: "in_progress", label: "In progress" },
  { status: "waiting", label: "Waiting" },
  { status: "done", label: "Done" },
];

// The row actions with their notices, for the list and for a task's own menu.
function taskActions(client: Client, show: Notify): TaskActions {
  return {
    done: (t) =>
      void client.patch(t, { status: "done" }).then(
        () =>
          show({
            text: `Marked done: ${t.title}`,
            action: {
              label: "Undo",
              run: () =>
                void client.patch({ ...t, status: "done" }, { status: t.status }).then(
                  () => show({ text: `Reopened: ${t.title}` }),
                  (e) => show({ text: `Couldn’t undo: ${errorText(e)}`, tone: "error" }),
                ),
            },
          }),
        (e) => show({ text: `Couldn’t mark “${t.title}” done: ${errorText(e)}`, tone: "error" }),
      ),
    reopen: (t) =>
      void client.patch(t, { status: "open" }).then(
        () => show({ text: `Reopened: ${t.title}` }),
        (e) => show({ text: `Couldn’t reopen “${t.title}”: ${errorText(e)}`, tone: "error" }),
      ),
    dismiss: (t) =>
      void client.cancel(t).then(
        () => show({ text: `Dismissed: ${t.title}` }),
        (e) => show({ text: `Couldn’t dismiss “${t.title}”: ${errorText(e)}`, tone: "error" }),
      ),
  };
}

function meOf(snapshot: ViewProps["snapshot"]): Me | null {
  const u = snapshot?.auth?.user;
  const id = typeof u?.id === "string" || typeof u?.id === "number" ? String(u.id) : null;
  return id ? { id, name: u?.name || u?.email || "" } : null;
}

// What the user has opened, kept so a row changed since then stands out; `since` is when keeping began.
function useSeen() {
  const [seen, setSeen] = useState<Seen>({});
  const [since, setSince] = useState<number | null>(null);
  const ref = useRef<Seen>({});
  useEffect(() => {
    void Promise.all([api.seenTasks(), api.seenSince()]).then(([stored, start]) => {
      // Anything opened while the stored map was loading is kept over it.
      ref.current = { ...seenFrom(stored), ...ref.current };
      setSeen(ref.current);
      const t = sinceFrom(start);
      if (t !== null) return setSince(t);
      const now = Date.now();
      setSince(now);
      void api.storeSeenSince(now);
    });
  }, []);
  const mark = useCallback((t: Task) => {
    if (t.id.startsWith("tmp-")) return;
    const next = markSeen(ref.current, t.id, t.updated_at);
    if (next === ref.current) return;
    ref.current = next;
    setSeen(next);
    void api.storeSeenTasks(next);
  }, []);
  return { seen, since, mark };
}

interface EvidenceRow {
  task_id: string;
  label: string;
  suggestion: string | null;
}

export function TasksView({ target, snapshot, go }: ViewProps) {
  const offline = isOffline(snapshot);
  const me = meOf(snapshot);
  const [scope, setScope] = useState<Scope>("mine");
  const [mode, setMode] = useState<Mode>("list");
  const [q, setQ] = useState("");
  const [debounced, setDebounced] = useState("");
  const [openId, setOpenId] = useState<string | null>(typeof target?.id === "string" ? target.id : null);
  const [pulseOpen, setPulseOpen] = useState(false);
  const [archive, setArchive] = useState(false);
  const [composing, setComposing] = useState(false);
  const [moreError, setMoreError] = useState<string | null>(null);
  const [loadingMore, setLoadingMore] = useState(false);
  const [filter, setFilter] = useState<ProjectFilter>("all");
  const [collapsed, setCollapsed] = useState<string[]>([]);
  const { notice, show } = useNotice(6000);
  const seen = useSeen();

  useEffect(() => {
    void api.tasksLayout().then((v) => (v === "list" || v === "board") && setMode(v));
    void api.projectFilter().then((v) => setFilter(projectFilterFrom(v)));
    void api.collapsedGroups().then((v) => setCollapsed(collapsedFrom(v, ALL_GROUPS)));
  }, []);
  // A link to a task while the view is already shown opens it too.
  useEffect(() => {
    if (typeof target?.id === "string") setOpenId(target.id);
  }, [target]);
  useEffect(() => {
    const t = setTimeout(() => setDebounced(q.trim()), 250);
    return () => clearTimeout(t);
  }, [q]);

  const key = `tasks:list:${scope}:${debounced}`;
  const list = useCached<ListState>(key, () => api.listTasks(scope, debounced).then(parseTaskPage), { refreshMs: 120_000 });
  const counts = useCached<Record<string, number>>(`tasks:counts:${scope}`, () => api.taskCounts(scope, tz()), { refreshMs: 120_000 });
  const projectList = useCached<Project[]>("tasks:projects", () => api.projects().then(parseProjects));
  const projects = projectList.data ?? [];
  // list.mutate is stable; the list object itself is new on every render.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const setTasks = useCallback((f: (old: Task[]) => Task[]) => list.mutate((old) => ({ tasks: f(old?.tasks ?? []), next: old?.next ?? null })), [list.mutate]);
  const client = useTaskClient({ offline, setTasks, changed: counts.refresh });
  const actions = taskActions(client, show);
  const pulse = usePulse(offline);
  // Open evidence with a suggestion, for every task at once: a "done" suggestion flags its task's row.
  const evidence = useCached<EvidenceRow[]>("tasks:evidence:all", () => api.allEvidence().then((v) => (Array.isArray(v) ? (v as EvidenceRow[]).filter((e) => e && typeof e.task_id === "string" && typeof e.label === "string") : [])));
  useEvent("task:evidence", () => evidence.refresh());
  const finished = useMemo(() => {
    const m = new Map<string, string>();
    for (const e of evidence.data ?? []) if (e.suggestion === "done" && !m.has(e.task_id)) m.set(e.task_id, e.label);
    return m;
  }, [evidence.data]);

  const pickFilter = (f: ProjectFilter) => {
    setFilter(f);
    void api.storeProjectFilter(projectFilterValue(f));
  };
  const toggleGroup = (g: string) => {
    const next = collapsed.includes(g) ? collapsed.filter((x) => x !== g) : [...collapsed, g];
    setCollapsed(next);
    void api.storeCollapsedGroups(next);
  };

  const loadMore = () => {
    const cursor = list.data?.next;
    if (!cursor || loadingMore) return;
    setLoadingMore(true);
    api.listTasks(scope, debounced, { before: cursor })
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
  const live = tasks.filter((t) => t.status !== "cancelled");
  const projectFilter = effectiveFilter(filter, projectList.data);
  const shown = byProject(live, projectFilter);
  const open = openId ? tasks.find((t) => t.id === openId) : null;
  const now = Date.now();

  const add = (raw: string, description?: string) => {
    const { title, due } = dueFromTitle(raw, Date.now());
    if (!title) return;
    return client.create({ title, due_date: due, description: description?.trim() || null, project_id: typeof projectFilter === "string" ? null : projectFilter.id }).then(
      (t) => show({ text: `Added: ${t.title}` }),
      (e) => {
        show({ text: `Task not added: ${errorText(e)}`, tone: "error" });
        throw e;
      },
    );
  };

  const detailProps = { offline, notice: show, me, projects, go, onSeen: seen.mark, onBack: () => setOpenId(null) };
  // A task's own view keeps the notice line, so its saves and their undo show there too.
  const withNotice = (body: ReactNode) => (
    <div className="flex h-full flex-col" data-view="tasks">
      <NoticeLine notice={notice} />
      <div className="min-h-0 flex-1">{body}</div>
    </div>
  );
  if (open) return withNotice(<TaskDetail task={open} client={client} actions={actions} {...detailProps} />);
  if (openId && list.data && !open) return withNotice(<MissingTask key={openId} id={openId} {...detailProps} changed={() => (list.refresh(), counts.refresh())} />);
  if (archive)
    return (
      <div className="flex h-full flex-col overflow-y-auto" data-view="tasks">
        <NoticeLine notice={notice} />
        <Archive scope={scope} q={debounced} offline={offline} onBack={() => setArchive(false)} onOpen={setOpenId} notice={show} />
      </div>
    );

  const groups = scope === "mine" ? OWN_GROUPS.map((g) => ({ label: g, items: shown.filter((t) => isOpen(t) && ownGroup(t, now) === g) })) : STATUS_GROUPS.map((g) => ({ label: g, items: shown.filter((t) => statusGroup(t, now) === g) }));
  const row = (t: Task) => <TaskRow key={t.id} task={t} now={now} unseen={isUnseen(t, seen.seen, seen.since)} finished={finished.get(t.id) ?? null} onOpen={() => setOpenId(t.id)} onDone={() => actions.done(t)} onReopen={() => actions.reopen(t)} onDismiss={() => actions.dismiss(t)} />;
  const filterLine = live.length > 0 && shown.length === 0 && !q.trim() ? emptyFilterLine(projectFilter, projects) : null;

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
        <input type="search" aria-label="Search tasks" placeholder="Search tasks" value={q} onChange={(e) => setQ(e.target.value)} onKeyDown={(e) => e.key === "Enter" && q.trim() && !shown.length && void Promise.resolve(add(q)).then(() => setQ(""), () => undefined)} className="h-7 min-w-32 flex-1 rounded-sm border border-border bg-background px-2 text-[12.5px]" />
        {(projects.length > 0 || projectFilter !== "all") && (
          <select aria-label="Filter by project" value={projectFilterValue(projectFilter)} onChange={(e) => pickFilter(projectFilterFrom(e.target.value))} className="h-7 rounded-sm border border-border bg-background px-1 text-[12.5px]">
            <option value="all">All projects</option>
            <option value="none">No project</option>
            {projects.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        )}
        <Tabs
          label="View"
          value={mode}
          onChange={(m) => (setMode(m), void api.storeTasksLayout(m))}
          tabs={[
            { id: "list", label: "List" },
            { id: "board", label: "Board" },
          ]}
        />
        <Button size="sm" variant={composing ? "primary" : "secondary"} aria-expanded={composing} onClick={() => setComposing(!composing)}>
          New task
        </Button>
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
          <PulseList items={pulse.items} accept={pulse.accept} dismiss={pulse.dismiss} onOpenTask={(id) => setOpenId(id)} onReply={(thread) => go("mail", { thread_id: thread, reply: true })} />
        </div>
      )}
      {composing && <NewTask onAdd={add} onClose={() => setComposing(false)} />}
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
            {q.trim() && !shown.length && <p className="px-4 py-2 text-[13px] text-muted-foreground">{`Nothing matches “${q.trim()}”. Enter adds it as a task.`}</p>}
            {filterLine && <p className="px-4 py-3 text-[13px] text-muted-foreground">{filterLine}</p>}
            {mode === "list" ? (
              groups
                .filter((g) => g.items.length)
                .map((g) => {
                  const folded = collapsed.includes(g.label);
                  return (
                    <section key={g.label} aria-label={g.label}>
                      <button type="button" aria-expanded={!folded} onClick={() => toggleGroup(g.label)} className="flex w-full items-center gap-1 px-4 pt-3 pb-1 text-left text-[11.5px] font-semibold text-muted-foreground uppercase">
                        <ChevronRight size={12} aria-hidden className={folded ? "" : "rotate-90"} />
                        {g.label}
                        {folded && <span className="font-normal normal-case">{` ${g.items.length}`}</span>}
                      </button>
                      {!folded && <ul>{g.items.map(row)}</ul>}
                    </section>
                  );
                })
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
                      .filter((t) => t.status === c.status)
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

function TaskRow({ task: t, now, unseen, finished, onOpen, onDone, onReopen, onDismiss }: { task: Task; now: number; unseen: boolean; finished: string | null; onOpen: () => void; onDone: () => void; onReopen: () => void; onDismiss: () => void }) {
  const due = dueLabel(t.due_date, now);
  return (
    <li className="flex items-center gap-2 px-4 py-1.5 text-[13px] hover:bg-secondary" data-row data-unseen={unseen || undefined}>
      <input type="checkbox" aria-label={t.status === "done" ? `Reopen ${t.title}` : `Mark done: ${t.title}`} checked={t.status === "done"} onChange={t.status === "done" ? onReopen : onDone} />
      <span className="flex min-w-0 flex-1 flex-col">
        <button type="button" onClick={onOpen} className={`min-w-0 truncate text-left ${unseen ? "font-semibold" : ""}`}>
          {t.title}
        </button>
        {finished && (
          <button type="button" onClick={onOpen} className="min-w-0 truncate text-left text-[11.5px] text-primary">
            {`Looks finished: ${finished}`}
          </button>
        )}
      </span>
      {unseen && <span role="img" aria-label="Changed since you last opened it" className="size-1.5 shrink-0 rounded-full bg-primary" />}
      {t.flagged && <span className="text-[11.5px] text-warn">Flagged</span>}
      {!isOwn(t) && t.assignee && <span className="text-[11.5px] text-muted-foreground">{t.assignee}</span>}
      {due && <span className={`shrink-0 text-[11.5px] ${due.startsWith("Was") ? "text-destructive" : "text-muted-foreground"}`}>{due}</span>}
      <Button size="sm" variant="plain" onClick={onDismiss} aria-label={`Dismiss ${t.title}`}>
        ×
      </Button>
    </li>
  );
}

// A pasted block of several lines gives the title its first line and the description the rest.
function NewTask({ onAdd, onClose }: { onAdd: (title: string, description?: string) => Promise<void> | undefined; onClose: () => void }) {
  const [title, setTitle] = useState("");
  const [desc, setDesc] = useState("");
  const [busy, setBusy] = useState(false);
  const submit = () => {
    if (!title.trim() || busy) return;
    const p = onAdd(title, desc);
    if (!p) return;
    setBusy(true);
    const was = { title, desc };
    setTitle("");
    setDesc("");
    // A refused task comes back into the fields, so nothing typed is lost.
    void p.then(
      () => setBusy(false),
      () => (setBusy(false), setTitle(was.title), setDesc(was.desc)),
    );
  };
  return (
    <div className="flex flex-col gap-1.5 border-b border-border px-4 py-3" role="group" aria-label="New task" onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), onClose())}>
      <input
        aria-label="Task title"
        placeholder="Task title"
        autoFocus
        value={title}
        onChange={(e) => setTitle(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && submit()}
        onPaste={(e) => {
          const text = e.clipboardData.getData("text/plain");
          const lines = text.split(/\r?\n/u);
          if (lines.filter((l) => l.trim()).length < 2) return;
          e.preventDefault();
          const first = lines.findIndex((l) => l.trim());
          setTitle((title + lines[first]).trim());
          setDesc((d) => [d, lines.slice(first + 1).join("\n").trim()].filter(Boolean).join("\n"));
        }}
        className="h-8 min-w-0 rounded-sm border border-border bg-background px-2 text-[13px]"
      />
      <textarea aria-label="Task description" placeholder="Add a description, or paste a block" value={desc} onChange={(e) => setDesc(e.target.value)} rows={2} className="rounded-sm border border-border bg-background px-2 py-1 text-[13px]" />
      <Button size="sm" onClick={submit} busy={busy} className="self-end">
        {busy ? "Adding" : "Add task"}
      </Button>
    </div>
  );
}

// A task that is not in the shown list (another scope, the archive, a link from elsewhere) is fetched
// on its own and edited in place.
function MissingTask({ id, offline, onBack, notice, changed, me, projects, go, onSeen }: { id: string; offline: boolean; onBack: () => void; notice: Notify; changed: () => void; me: Me | null; projects: Project[]; go: ViewProps["go"]; onSeen: (t: Task) => void }) {
  const [task, setTask] = useState<Task | null | undefined>(undefined);
  const [failed, setFailed] = useState<string | null>(null);
  const load = useCallback(() => {
    setFailed(null);
    setTask(undefined);
    api.taskDetail(id).then(
      (v) => setTask(parseTask(v)),
      (e) => {
        const text = errorText(e);
        // Only an answer that the task is not there means it is gone; anything else may pass.
        if (/couldn['’]t find that/iu.test(text)) setTask(null);
        else setFailed(text);
      },
    );
  }, [id]);
  useEffect(load, [load]);
  const setTasks = useCallback((f: (old: Task[]) => Task[]) => setTask((t) => (t ? (f([t])[0] ?? t) : t)), []);
  const client = useTaskClient({ offline, setTasks, changed });
  const back = (
    <Button size="sm" variant="ghost" icon={<ChevronLeft size={14} />} onClick={onBack}>
      Back to tasks
    </Button>
  );
  if (failed)
    return (
      <div className="p-4">
        {back}
        <Empty title="The task didn’t load" lines={[failed]}>
          <Button size="sm" onClick={load}>
            Retry
          </Button>
        </Empty>
      </div>
    );
  if (task === undefined) return <Skeleton rows={4} className="p-4" />;
  if (task) return <TaskDetail task={task} offline={offline} client={client} actions={taskActions(client, notice)} onBack={onBack} notice={notice} me={me} projects={projects} go={go} onSeen={onSeen} />;
  return (
    <div className="p-4">
      {back}
      <Empty title="This task is no longer available" lines={["It may have been cancelled or moved out of your view."]} />
    </div>
  );
}

function Archive({ scope, q, offline, onBack, onOpen, notice }: { scope: Scope; q: string; offline: boolean; onBack: () => void; onOpen: (id: string) => void; notice: ReturnType<typeof useNotice>["show"] }) {
  const list = useCached<ListState>(`tasks:list:${scope}:${q}:done`, () => api.listTasks(scope, q, { status: "done" }).then(parseTaskPage), { refreshMs: 120_000 });
  // list.mutate is stable; the list object itself is new on every render.
  // eslint-disable-next-line react-hooks/exhaustive-deps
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
