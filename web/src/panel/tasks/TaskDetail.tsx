// One task with everything that can be changed on it. Every edit goes through the task client, which shows
// it at once and puts it back when the backend refuses it.
import { ChevronLeft, MoreHorizontal } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Button } from "../../kit/Button";
import { invalidate, useCached } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { useEvent } from "../../lib/ipc";
import { whenLabel } from "../../lib/naming";
import { AskComposer } from "../ask/handover";
import type { Go, useNotice } from "../viewKit";
import { TaskAgent } from "./TaskAgent";
import * as api from "./client";
import type { useTaskClient } from "./client";
import { OFFLINE_EDIT, PRIORITY_LABEL, STATUS_LABEL, dueLabel, isOpen, type Subtask, type Task, type TaskPriority, type TaskStatus } from "./model";
import { VISIBILITY, changesLabel, dueChoice, findMembers, isComment, isThread, mailMentions, parseActivity, parseMembers, parseSources, visibilityValue, type DueChoice, type Project } from "./rules";

type Client = ReturnType<typeof useTaskClient>;
type Notify = ReturnType<typeof useNotice>["show"];

export interface Me {
  id: string;
  name: string;
}

interface Evidence {
  id: string | number;
  kind: string;
  label: string;
  detail: string | null;
  at_ms: number;
  suggestion: string | null;
}

const sel = "h-7 rounded-sm border border-border bg-background px-1 text-[12.5px]";
const heading = "text-[12px] font-semibold text-muted-foreground uppercase";

export interface TaskActions {
  done: (t: Task) => void;
  reopen: (t: Task) => void;
  dismiss: (t: Task) => void;
}

export function TaskDetail({ task, offline, client, onBack, notice, me, projects, go, actions, onSeen }: { task: Task; offline: boolean; client: Client; onBack: () => void; notice: Notify; me: Me | null; projects: Project[]; go: Go; actions: TaskActions; onSeen?: (t: Task) => void }) {
  const [title, setTitle] = useState(task.title);
  const [desc, setDesc] = useState(task.description ?? "");
  const [comment, setComment] = useState("");
  const [error, setError] = useState<string | null>(null);
  const detail = useCached<unknown>(`tasks:detail:${task.id}`, () => api.taskDetail(task.id));
  const evidence = useCached<Evidence[]>(`tasks:evidence:${task.id}`, () => api.taskEvidence(task.id).then((v) => (Array.isArray(v) ? (v as Evidence[]) : [])));
  useEvent<{ task_id?: string }>("task:evidence", (p) => (!p?.task_id || p.task_id === task.id) && evidence.refresh());
  useEffect(() => setTitle(task.title), [task.title]);
  useEffect(() => setDesc(task.description ?? ""), [task.description]);
  // Seen once per version of the task, not again for each new object of the same version.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => onSeen?.(task), [task.id, task.updated_at]);
  const activity = useMemo(() => parseActivity(detail.data), [detail.data]);
  const comments = activity.filter(isComment);
  const changes = activity.filter((a) => !isComment(a));

  const save = (field: string, change: Partial<Task>, value: string, shown?: Partial<Task>) =>
    client.patch(task, change, shown).then(
      () => {
        setError(null);
        notice({ text: `${field} saved: ${value}` });
        detail.refresh();
      },
      (e) => setError(`${field} not saved: ${errorText(e)}`),
    );
  const now = Date.now();
  const projectName = projects.find((p) => p.id === task.project_id)?.name ?? null;
  return (
    <div className="flex h-full flex-col gap-3 overflow-y-auto px-5 py-3 text-[13px]" data-view="task">
      <div className="flex items-center gap-2">
        <Button size="sm" variant="ghost" icon={<ChevronLeft size={14} />} onClick={onBack} className="self-start">
          Back to tasks
        </Button>
        <span className="flex-1" />
        {task.flagged && <span className="rounded-sm bg-warn/15 px-1.5 py-0.5 text-[11.5px] text-warn">Flagged</span>}
        <ActionsMenu task={task} actions={{ ...actions, dismiss: (t) => (actions.dismiss(t), onBack()) }} onFlag={() => void save("Flag", { flagged: !task.flagged }, task.flagged ? "Off" : "On")} onWeb={() => api.openTaskOnWeb(task.id).catch((e) => setError(errorText(e)))} />
      </div>
      {offline && <p className="text-warn">Offline. Edits need a connection.</p>}
      {error && <p className="text-destructive">{error}</p>}
      <input aria-label="Edit title (E)" value={title} onChange={(e) => setTitle(e.target.value)} onBlur={() => title.trim() && title !== task.title && void save("Title", { title: title.trim() }, title.trim())} className="rounded-sm border border-transparent px-1 text-[16px] font-semibold hover:border-border" />
      <textarea aria-label="Description" placeholder="Add a description…" value={desc} onChange={(e) => setDesc(e.target.value)} onBlur={() => desc !== (task.description ?? "") && void save("Description", { description: desc }, desc || "none")} rows={3} className="rounded-sm border border-border bg-background px-2 py-1" />
      <div className="flex flex-wrap items-center gap-2">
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
        <DueDate task={task} now={now} onPick={(due, label) => void save("Due date", { due_date: due }, label)} />
        {(projects.length > 0 || task.project_id) && (
          <select aria-label="Change project" className={sel} value={task.project_id ?? ""} onChange={(e) => void save("Project", { project_id: e.target.value || null }, projects.find((p) => p.id === e.target.value)?.name ?? "No project")}>
            <option value="">No project</option>
            {task.project_id && !projectName && <option value={task.project_id}>{task.project_id}</option>}
            {projects.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        )}
        <Visibility task={task} hasProject={!!task.project_id} onPick={(v, label) => void save("Visibility", { visibility: v }, label)} />
      </div>
      <Assignee task={task} me={me} onPick={(id, name) => void save("Assignee", { assignee_user_id: id }, name ?? "Nobody", { assignee: name })} />
      <Subtasks task={task} offline={offline} client={client} onError={setError} />
      <TaskAgent taskId={task.id} offline={offline} />
      <Sources task={task} offline={offline} go={go} onError={setError} />
      <section aria-label="Comments" className="flex flex-col gap-1">
        <h3 className={heading}>Comments</h3>
        {comments.map((c) => (
          <div key={c.id} className="rounded-sm bg-secondary px-2 py-1" data-row>
            <p className="whitespace-pre-wrap">{c.content}</p>
            <p className="text-[11.5px] text-muted-foreground">{[c.who, c.at ? whenLabel(c.at, now) : ""].filter(Boolean).join(" · ")}</p>
          </div>
        ))}
        <div className="flex gap-2">
          <input aria-label="Comment" value={comment} onChange={(e) => setComment(e.target.value)} className="h-8 flex-1 rounded-sm border border-border bg-background px-2" />
          <Button
            size="sm"
            onClick={() => {
              if (!comment.trim()) return;
              if (offline) return setError(OFFLINE_EDIT);
              api.addComment(task.id, comment.trim()).then(
                () => {
                  setComment("");
                  invalidate(`tasks:detail:${task.id}`);
                  detail.refresh();
                },
                (e) => setError(`Comment not posted: ${errorText(e)}`),
              );
            }}
          >
            Comment
          </Button>
        </div>
      </section>
      <ActivityList changes={changes} now={now} failed={detail.error !== null && detail.data === undefined} onRetry={detail.refresh} />
      <section aria-label="Around this task" className="flex flex-col gap-1">
        <h3 className={heading}>Around this task</h3>
        {(evidence.data ?? []).map((ev) => (
          <div key={String(ev.id)} className="rounded-sm border border-border px-3 py-2" data-row>
            <p>{ev.label}</p>
            {ev.detail && <p className="text-[12px] text-muted-foreground">{ev.detail}</p>}
            {ev.suggestion === "done" && (
              <p className="mt-1 flex items-center gap-2">
                Looks finished. Mark done?
                <Button size="sm" onClick={() => api.acceptSuggestion(ev.id).then(evidence.refresh, (e) => setError(errorText(e)))}>
                  Mark done
                </Button>
              </p>
            )}
            {ev.suggestion === "note" && (
              <p className="mt-1 flex items-center gap-2">
                Add this to the task’s activity?
                <Button size="sm" onClick={() => api.acceptSuggestion(ev.id).then(evidence.refresh, (e) => setError(errorText(e)))}>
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

// A small pop-up list that closes on Escape, on a choice and on a press outside it.
function Popup({ label, button, children, open, setOpen }: { label: string; button: ReactNode; children: ReactNode; open: boolean; setOpen: (v: boolean) => void }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => !box.current?.contains(e.target as Node) && setOpen(false);
    document.addEventListener("mousedown", away);
    box.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    return () => document.removeEventListener("mousedown", away);
  }, [open, setOpen]);
  return (
    <div className="relative" ref={box}>
      {button}
      {open && (
        <div
          role="menu"
          aria-label={label}
          className="absolute right-0 z-20 mt-1 flex w-48 flex-col rounded-md border border-border bg-card p-1 shadow-lg"
          onKeyDown={(e) => {
            const items = [...(box.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
            const i = items.indexOf(document.activeElement as HTMLElement);
            if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              setOpen(false);
            } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
              e.preventDefault();
              items[(i + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
            }
          }}
        >
          {children}
        </div>
      )}
    </div>
  );
}

function Item({ children, onClick }: { children: ReactNode; onClick: () => void }) {
  return (
    <button type="button" role="menuitem" onClick={onClick} className="rounded-sm px-2 py-1 text-left text-[12.5px] hover:bg-secondary focus:bg-secondary focus:outline-none">
      {children}
    </button>
  );
}

function ActionsMenu({ task, actions, onFlag, onWeb }: { task: Task; actions: TaskActions; onFlag: () => void; onWeb: () => void }) {
  const [open, setOpen] = useState(false);
  const pick = (f: () => void) => () => (setOpen(false), f());
  return (
    <Popup
      label="Task actions"
      open={open}
      setOpen={setOpen}
      button={
        <Button size="sm" variant="ghost" aria-label="Task actions" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)} icon={<MoreHorizontal size={14} />}>
          {null}
        </Button>
      }
    >
      {isOpen(task) ? <Item onClick={pick(() => actions.done(task))}>Mark done</Item> : task.status === "done" && <Item onClick={pick(() => actions.reopen(task))}>Reopen</Item>}
      <Item onClick={pick(onFlag)}>{task.flagged ? "Remove flag" : "Flag"}</Item>
      <Item onClick={pick(onWeb)}>Open on web</Item>
      {task.status !== "cancelled" && <Item onClick={pick(() => actions.dismiss(task))}>Dismiss</Item>}
    </Popup>
  );
}

const DUE_CHOICES: { id: DueChoice; label: string }[] = [
  { id: "today", label: "Today" },
  { id: "tomorrow", label: "Tomorrow" },
  { id: "next_monday", label: "Next Monday" },
  { id: "none", label: "No date" },
];

function DueDate({ task, now, onPick }: { task: Task; now: number; onPick: (due: string | null, label: string) => void }) {
  const [open, setOpen] = useState(false);
  const [typing, setTyping] = useState(false);
  const label = dueLabel(task.due_date, now);
  return (
    <div className="flex items-center gap-1">
      <Popup
        label="Due date"
        open={open}
        setOpen={setOpen}
        button={
          <Button size="sm" variant="ghost" aria-label="Due date" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)} className={label?.startsWith("Was") ? "text-destructive" : ""}>
            {label ?? "No date"}
          </Button>
        }
      >
        {DUE_CHOICES.map((c) => (
          <Item key={c.id} onClick={() => (setOpen(false), setTyping(false), onPick(dueChoice(c.id, now), c.label))}>
            {c.label}
          </Item>
        ))}
        <Item onClick={() => (setOpen(false), setTyping(true))}>Type a date</Item>
      </Popup>
      {typing && <input type="date" aria-label="Type a date" autoFocus className={sel} defaultValue={task.due_date?.slice(0, 10) ?? ""} onChange={(e) => e.target.value && (setTyping(false), onPick(e.target.value, e.target.value))} onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), setTyping(false))} />}
    </div>
  );
}

function Visibility({ task, hasProject, onPick }: { task: Task; hasProject: boolean; onPick: (v: string, label: string) => void }) {
  const value = visibilityValue(task.visibility);
  const choices = VISIBILITY.filter((v) => v.value !== "project" || hasProject || value === "project");
  return (
    <select aria-label="Change who can see this" className={sel} value={value} onChange={(e) => onPick(e.target.value, VISIBILITY.find((v) => v.value === e.target.value)?.label ?? e.target.value)}>
      {!VISIBILITY.some((v) => v.value === value) && <option value={value}>{value}</option>}
      {choices.map((v) => (
        <option key={v.value} value={v.value}>
          {v.label}
        </option>
      ))}
    </select>
  );
}

function Assignee({ task, me, onPick }: { task: Task; me: Me | null; onPick: (id: string | null, name: string | null) => void }) {
  const [q, setQ] = useState("");
  const [wanted, setWanted] = useState(false);
  const team = useCached(wanted ? "tasks:org-users" : null, () => api.orgUsers().then(parseMembers));
  const mine = me !== null && task.assignee_user_id === me.id;
  const hits = team.data && q.trim() ? findMembers(team.data.members, q, task.assignee_user_id) : [];
  return (
    <section aria-label="Assignee" className="flex flex-col gap-1">
      <h3 className={heading}>Assignee</h3>
      <div className="flex flex-wrap items-center gap-2">
        {task.assignee_user_id && <span>{mine ? me!.name || "Me" : task.assignee || task.assignee_user_id}</span>}
        {me && !mine && (
          <Button size="sm" onClick={() => onPick(me.id, me.name || "Me")}>
            Me
          </Button>
        )}
        {task.assignee_user_id && (
          <Button size="sm" variant="ghost" onClick={() => onPick(null, null)}>
            Unassign
          </Button>
        )}
        {!team.data?.unavailable && <input type="search" aria-label="Find a person" placeholder="Find a person" value={q} onFocus={() => setWanted(true)} onChange={(e) => (setWanted(true), setQ(e.target.value))} className="h-7 min-w-0 flex-1 rounded-sm border border-border bg-background px-2 text-[12.5px]" />}
      </div>
      {team.error && !team.data && (
        <p className="flex items-center gap-2 text-[12.5px] text-destructive">
          <span>The team list didn’t load.</span>
          <Button size="sm" variant="ghost" onClick={team.refresh}>
            Retry
          </Button>
        </p>
      )}
      {hits.length > 0 && (
        <ul aria-label="People" className="flex flex-col">
          {hits.map((m) => (
            <li key={m.id}>
              <button type="button" className="w-full rounded-sm px-2 py-1 text-left hover:bg-secondary" onClick={() => (setQ(""), onPick(m.id, m.name))}>
                {m.name}
                {m.email && m.email !== m.name && <span className="ml-2 text-[12px] text-muted-foreground">{m.email}</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function Sources({ task, offline, go, onError }: { task: Task; offline: boolean; go: Go; onError: (e: string | null) => void }) {
  const key = `tasks:sources:${task.id}`;
  const sources = useCached(key, () => api.taskSources(task.id).then(parseSources));
  const [q, setQ] = useState("");
  const [debounced, setDebounced] = useState("");
  useEffect(() => {
    const t = setTimeout(() => setDebounced(q.trim()), 250);
    return () => clearTimeout(t);
  }, [q]);
  const found = useCached(debounced ? `tasks:mentions:${debounced}` : null, () => api.mailMentionSearch(debounced).then(mailMentions));
  const list = sources.data ?? [];
  const linked = new Set(list.filter(isThread).map((s) => s.ref));
  const changed = () => (invalidate(key), sources.refresh());
  const link = (ref: string) => {
    if (offline) return onError(OFFLINE_EDIT);
    setQ("");
    api.linkThread(task.id, ref).then(
      () => (onError(null), changed()),
      (e) => onError(`Thread not linked: ${errorText(e)}`),
    );
  };
  const unlink = (id: string) => {
    if (offline) return onError(OFFLINE_EDIT);
    const before = sources.data;
    sources.mutate((old) => (old ?? []).filter((s) => s.id !== id));
    api.unlinkSource(task.id, id).then(
      () => (onError(null), changed()),
      (e) => {
        if (before) sources.mutate(before);
        onError(`Not removed: ${errorText(e)}`);
      },
    );
  };
  return (
    <section aria-label="Files and threads" className="flex flex-col gap-1">
      <h3 className={heading}>Files and threads</h3>
      {sources.error && !sources.data && <p className="text-[12.5px] text-muted-foreground">{sources.error}</p>}
      <ul className="flex flex-col">
        {list.map((s) => (
          <li key={s.id} className="flex items-center gap-2 py-0.5" data-row>
            <button type="button" className="min-w-0 flex-1 truncate text-left hover:underline" onClick={() => (isThread(s) ? go("mail", { thread_id: s.ref }) : s.url ? void api.openLink(s.url).catch((e) => onError(errorText(e))) : undefined)}>
              {s.title}
            </button>
            <span className="text-[11.5px] text-muted-foreground">{isThread(s) ? "Email" : "File"}</span>
            <Button size="sm" variant="plain" aria-label={`Remove ${s.title}`} onClick={() => unlink(s.id)}>
              ×
            </Button>
          </li>
        ))}
      </ul>
      <input type="search" aria-label="Link an email thread" placeholder="Link an email thread" value={q} onChange={(e) => setQ(e.target.value)} className="h-7 rounded-sm border border-border bg-background px-2 text-[12.5px]" />
      {debounced && found.data && (
        <ul aria-label="Email threads" className="flex flex-col">
          {found.data
            .filter((m) => !linked.has(m.ref))
            .map((m) => (
              <li key={m.ref}>
                <button type="button" className="w-full rounded-sm px-2 py-1 text-left hover:bg-secondary" onClick={() => link(m.ref)}>
                  {m.title}
                  {m.detail && <span className="ml-2 text-[12px] text-muted-foreground">{m.detail}</span>}
                </button>
              </li>
            ))}
        </ul>
      )}
    </section>
  );
}

function ActivityList({ changes, now, failed, onRetry }: { changes: ReturnType<typeof parseActivity>; now: number; failed: boolean; onRetry: () => void }) {
  const [open, setOpen] = useState(false);
  if (failed)
    return (
      <section aria-label="Activity" className="flex items-center gap-2 text-[12.5px] text-destructive">
        <span>The task didn’t load</span>
        <Button size="sm" variant="ghost" onClick={onRetry}>
          Retry
        </Button>
      </section>
    );
  if (!changes.length) return null;
  return (
    <section aria-label="Activity" className="flex flex-col gap-1">
      <button type="button" aria-expanded={open} onClick={() => setOpen(!open)} className={`${heading} text-left`}>
        {`Activity · ${changesLabel(changes.length)}`}
      </button>
      {open && (
        <ul className="flex flex-col gap-0.5">
          {changes.map((a) => (
            <li key={a.id} className="text-[12.5px]" data-row>
              <span>{a.content}</span>
              <span className="ml-2 text-[11.5px] text-muted-foreground">{[a.who, a.at ? whenLabel(a.at, now) : ""].filter(Boolean).join(" · ")}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function Subtasks({ task, offline, client, onError }: { task: Task; offline: boolean; client: Client; onError: (e: string | null) => void }) {
  const [draft, setDraft] = useState("");
  const steps = task.steps ?? [];
  const save = (next: Subtask[]) => {
    if (offline) return onError(OFFLINE_EDIT);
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
      <h3 className={heading}>Subtasks</h3>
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
