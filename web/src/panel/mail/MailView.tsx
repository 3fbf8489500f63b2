// The Mail view: categorised lists and search, the thread reader, thread actions with undo, and the
// composer with its hold before sending, device drafts, attachments and the assistant's reply.
import { ArrowLeft } from "lucide-react";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import { Button, Skeleton } from "../../kit/Button";
import { useCached } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { useNow } from "../../lib/ipc";
import type { RuntimeStatus } from "../../lib/status";
import { ErrorBlock } from "../Blocks";
import { useGo } from "../nav";
import { handToAsk } from "../ask/handover";
import type { Chip } from "../ask/attachRules";
import { addFiles, forgetChips, type ChipHost } from "../ask/attachments";
import { AttachTarget, Chips } from "../ask/Chips";
import { cleanMailHtml, splitMailHtml } from "./body";
import { addressList, attachmentNames, ATTACHMENTS_TOGETHER_LIMIT, CATEGORIES, clampDraft, cleanSubject, dateGroup, EMAIL, failureOf, nudgeInstruction, readReplyStream, recipientsOf, rewriteInstruction, splitTextBody, suggestedReplies, taskIdOf, threadPeople, toLine, threadContacts, threadTime, visibleThreads, type Category, type Contact, type MailDraft, type Thread } from "./rules";
import { Recipients } from "./Recipients";
import { guestsLine } from "../calendar/rules";
import * as api from "./client";
import { report, reportThen } from "../../lib/report";

// The people of the loaded threads, offered as recipients.
const ContactsContext = createContext<Contact[]>([]);

const NO_CONTACTS: Contact[] = [];
const HOLD_SECONDS = 5;
// Rows are drawn a screenful or two at a time; more come as the end of the list scrolls into view.
const ROWS_STEP = 60;

function listOf(r: unknown): Thread[] {
  if (Array.isArray(r)) return r as Thread[];
  const o = (r ?? {}) as Record<string, unknown>;
  if (o.connected === false) throw new Error("Not connected. Connect it in Vory on the web.");
  for (const k of ["threads", "emails", "items", "results", "data"]) if (Array.isArray(o[k])) return o[k] as Thread[];
  return [];
}

// A page of a list and the cursor of the next one; search and the archive come in one page.
interface Page {
  threads: Thread[];
  next: string | null;
}

function pageOf(r: unknown): Page {
  const o = r && typeof r === "object" && !Array.isArray(r) ? (r as Record<string, unknown>) : {};
  const c = o.next_cursor ?? o.cursor ?? o.next;
  return { threads: listOf(r), next: typeof c === "string" && c ? c : typeof c === "number" ? String(c) : null };
}

function fetchList(cat: Category, before?: string): Promise<Page> {
  switch (cat.source) {
    case "sent":
      return api.sentPage(before).then(pageOf);
    case "archived":
      return api.archivedList().then((r) => ({ threads: listOf(r), next: null }));
    default:
      return api.inboxPage(cat.source, before).then(pageOf);
  }
}

const SEARCH_HINT = "Try a sender, a subject or a word from the message.";

function loadingText(cat: Category): string {
  return cat.source === "sent" ? "Loading sent mail" : cat.source === "archived" ? "Loading archived mail" : "Loading mail";
}

interface Action {
  notice: string;
  fail: string;
}

const ACTIONS: Record<api.ThreadFlag, Action> = {
  done: { notice: "Marked done", fail: "mark it done" },
  archive: { notice: "Archived", fail: "archive it" },
  unread: { notice: "Marked unread", fail: "mark it unread" },
};

export function MailView({ target }: { target: Record<string, unknown> | null; focusKey: number; snapshot: RuntimeStatus | null }) {
  const [catId, setCatId] = useState<Category["id"]>("all");
  const cat = CATEGORIES.find((c) => c.id === catId)!;
  const [q, setQ] = useState("");
  const [search, setSearch] = useState("");
  const listKey = search ? `mail:search:${search}` : `mail:list:${cat.source}`;
  // The cursor of each list's next page, as its first page last answered.
  const cursors = useRef(new Map<string, string | null>());
  const list = useCached<Thread[]>(
    listKey,
    () =>
      search
        ? api.searchMail(search).then(listOf)
        : fetchList(cat).then((p) => {
            cursors.current.set(listKey, p.next);
            return p.threads;
          }),
    { refreshMs: 2 * 60_000 },
  );
  const [paging, setPaging] = useState(false);
  const more = useCallback(() => {
    const before = cursors.current.get(listKey);
    if (search || !before || paging) return;
    setPaging(true);
    fetchList(cat, before)
      .then(
        (p) => {
          cursors.current.set(listKey, p.next);
          list.mutate((old) => {
            const have = new Set((old ?? []).map((t) => t.thread_id));
            return [...(old ?? []), ...p.threads.filter((t) => !have.has(t.thread_id))];
          });
        },
        reportThen("mail page", () => cursors.current.set(listKey, null)),
      )
      .finally(() => setPaging(false));
    // list.mutate is stable; the list object itself is new on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [listKey, search, paging, cat, list.mutate]);
  const [removed, setRemoved] = useState<Set<string>>(new Set());
  const [unread, setUnread] = useState<Map<string, boolean>>(new Map());
  const [notice, setNotice] = useState<{ text: string; undo?: () => void } | null>(null);
  const [open, setOpen] = useState<string | null>(typeof target?.thread_id === "string" ? target.thread_id : null);
  const now = useNow(60_000);
  const [limit, setLimit] = useState(ROWS_STEP);
  const sentinel = useRef<HTMLDivElement>(null);
  const shownCount = useRef(0);
  useEffect(() => setLimit(ROWS_STEP), [catId, search]);
  useEffect(() => {
    const el = sentinel.current;
    if (!el || typeof IntersectionObserver === "undefined") return;
    const io = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      setLimit((l) => l + ROWS_STEP);
      // The drawn rows have reached the end of what is loaded: ask for the next page.
      if (limit + ROWS_STEP >= shownCount.current) more();
    });
    io.observe(el);
    return () => io.disconnect();
  });
  const shown = useMemo(() => visibleThreads(list.data ?? [], search ? CATEGORIES[0] : cat, removed, unread), [list.data, cat, removed, unread, search]);
  shownCount.current = shown.length;

  const act = useCallback(async (kind: keyof typeof ACTIONS, t: Thread, undoing = false) => {
    const a = ACTIONS[kind];
    const on = !undoing;
    const hide = kind !== "unread";
    const change = (v: boolean) =>
      hide
        ? setRemoved((s) => {
            const n = new Set(s);
            if (v) n.add(t.thread_id);
            else n.delete(t.thread_id);
            return n;
          })
        : setUnread((m) => new Map(m).set(t.thread_id, v));
    change(on);
    if (hide && on) setOpen((o) => (o === t.thread_id ? null : o));
    try {
      const r = await api.setFlag(kind, t.thread_id, on);
      const f = failureOf(r, a.notice);
      if (f) throw new Error(f);
      setNotice(undoing ? null : { text: a.notice, undo: () => void act(kind, t, true) });
    } catch (err) {
      change(!on);
      setNotice({ text: undoing ? `Couldn't undo. ${errorText(err)}` : `Couldn't ${a.fail}. ${errorText(err)}` });
    }
  }, []);

  const trash = async (t: Thread) => {
    setRemoved((s) => new Set(s).add(t.thread_id));
    setOpen(null);
    try {
      await api.trash(t.thread_id);
      setNotice({ text: "Moved to trash" });
    } catch (err) {
      setRemoved((s) => {
        const n = new Set(s);
        n.delete(t.thread_id);
        return n;
      });
      setNotice({ text: `Couldn't move it to trash. ${errorText(err)}` });
    }
  };

  const noticeBar = notice && (
    <div role="status" className="mx-3 mt-2 flex items-center gap-2 rounded-sm bg-secondary px-2 py-1.5 text-[13px]">
      <span className="flex-1">{notice.text}</span>
      {notice.undo && (
        <button type="button" className="font-medium underline" onClick={() => notice.undo?.()}>
          Undo
        </button>
      )}
    </div>
  );

  const [composing, setComposing] = useState(false);
  const [hint, setHint] = useState(false);
  const current = open ? ((list.data ?? []).find((t) => t.thread_id === open) ?? { thread_id: open }) : null;
  // Only a composer offers contacts, so the list alone does not gather them.
  const writing = composing || current !== null;
  const contacts = useMemo(() => (writing ? threadContacts(list.data ?? []) : NO_CONTACTS), [writing, list.data]);
  if (composing)
    return (
      <section aria-label="New message" data-view="mail" className="flex h-full flex-col overflow-y-auto px-4 py-2">
        <div>
          <Button size="sm" variant="ghost" icon={<ArrowLeft size={13} aria-hidden />} onClick={() => setComposing(false)}>
            Back to inbox (Esc)
          </Button>
        </div>
        <ContactsContext.Provider value={contacts}>
          <Composer thread={null} messageId={null} defaultTo={[]} subject="" nudge={null} onClose={() => setComposing(false)} />
        </ContactsContext.Provider>
      </section>
    );
  if (current)
    return (
      <section aria-label="Thread" data-view="mail" className="flex h-full flex-col">
        {noticeBar}
        <ContactsContext.Provider value={contacts}>
          <Reader thread={current} reply={typeof target?.reply === "string" ? target.reply : null} onBack={() => setOpen(null)} onAct={(k) => void act(k, current)} onTrash={() => void trash(current)} />
        </ContactsContext.Provider>
      </section>
    );

  let body;
  if (list.error && !list.data) body = <ErrorBlock error={list.error} what="Your mailbox" title="Couldn’t load mail" onRetry={list.refresh} />;
  else if (!list.data)
    body = (
      <div className="p-3">
        <p role="status" className="px-2 pb-2 text-[12.5px] text-muted-foreground">
          {search ? "Search" : loadingText(cat)}
        </p>
        <Skeleton rows={6} />
      </div>
    );
  else if (!shown.length)
    body = (
      <div className="px-5 py-6 text-[13.5px] text-muted-foreground">
        <p>{search ? "Nothing here" : cat.empty}</p>
        {search && <p className="text-[12.5px]">{SEARCH_HINT}</p>}
      </div>
    );
  else {
    const groups = new Map<string, Thread[]>();
    for (const t of shown.slice(0, limit)) {
      const g = dateGroup(threadTime(t), now);
      groups.set(g, [...(groups.get(g) ?? []), t]);
    }
    body = (
      <div className="flex flex-col gap-2 px-3 py-2">
        {[...groups].map(([g, ts]) => (
          <div key={g}>
            <p className="px-2 pb-1 text-[11.5px] font-semibold text-muted-foreground uppercase">{g}</p>
            <ul>
              {ts.map((t) => (
                <li key={t.thread_id} data-thread={t.thread_id} className="group flex items-center gap-1">
                  <button type="button" data-row onClick={() => setOpen(t.thread_id)} className="flex min-w-0 flex-1 flex-col rounded-sm px-2 py-1.5 text-left hover:bg-secondary">
                    <span className={`truncate text-[13.5px] ${t.is_unread ? "font-semibold" : ""}`}>{t.sender_name || t.sender_email || "Unknown sender"}</span>
                    <span className="truncate text-[12.5px]">{cleanSubject(t.smart_title || t.subject || "") || "No subject"}</span>
                  </button>
                  <Button size="sm" variant="ghost" onClick={() => void act("done", t)}>
                    Done
                  </Button>
                  <Button size="sm" variant="ghost" onClick={() => void act("archive", t)}>
                    Archive
                  </Button>
                </li>
              ))}
            </ul>
          </div>
        ))}
        {(shown.length > limit || (!search && !!cursors.current.get(listKey))) && <div ref={sentinel} data-more className="h-8" aria-hidden />}
      </div>
    );
  }
  return (
    <section aria-label="Mail" data-view="mail" className="flex h-full flex-col">
      <div className="flex flex-col gap-2 px-3 pt-2">
        <div className="flex items-center gap-2">
        <input
          type="search"
          aria-label="Search mail"
          placeholder="Search mail"
          value={q}
          onChange={(e) => setQ(e.target.value)}
          onFocus={() => setHint(true)}
          onBlur={() => setHint(false)}
          onKeyDown={(e) => {
            if (e.key === "Enter") setSearch(q.trim());
            if (e.key === "Escape" && q) {
              e.preventDefault();
              setQ("");
              setSearch("");
            }
          }}
          className="h-8 min-w-0 flex-1 rounded-sm border border-border bg-background px-2 text-[13px]"
        />
          <Button size="sm" variant="primary" onClick={() => setComposing(true)}>
            New message
          </Button>
        </div>
        {hint && !q && <p className="px-1 text-[12px] text-muted-foreground">{SEARCH_HINT}</p>}
        <div role="tablist" aria-label="Categories" className="flex flex-wrap gap-1">
          {CATEGORIES.map((c) => (
            <button key={c.id} type="button" role="tab" aria-selected={c.id === catId && !search} onClick={() => (setCatId(c.id), setSearch(""), setQ(""))} className={`rounded-sm px-2 py-1 text-[12.5px] ${c.id === catId && !search ? "bg-accent" : "text-muted-foreground hover:bg-secondary"}`}>
              {c.label}
            </button>
          ))}
        </div>
      </div>
      {noticeBar}
      <div className="min-h-0 flex-1 overflow-y-auto">{body}</div>
    </section>
  );
}

interface Message {
  id?: string;
  message_id?: string;
  sender_name?: string;
  sender_email?: string;
  from?: string;
  to?: unknown;
  date?: string;
  body_html?: string;
  html?: string;
  body?: string;
  text?: string;
  snippet?: string;
}

function Fold({ show, hide, children }: { show: string; hide: string; children: React.ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <div>
      <button type="button" className="text-[12px] text-muted-foreground hover:text-foreground" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? hide : show}
      </button>
      {open && <div className="mt-1 border-l-2 border-border pl-2 text-muted-foreground">{children}</div>}
    </div>
  );
}

function HtmlPart({ html }: { html: string }) {
  return (
    <div
      className="mail-body overflow-x-auto"
      onClick={(e) => {
        const a = (e.target as HTMLElement).closest("a[href]");
        if (!a) return;
        e.preventDefault();
        api.openLink(a.getAttribute("href")).catch(report("open_link"));
      }}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}

function MessageBody({ m }: { m: Message }) {
  const html = m.body_html ?? m.html ?? "";
  const clean = html ? cleanMailHtml(html) : null;
  const parts = useMemo(() => (clean === null ? splitTextBody(m.body ?? m.text ?? m.snippet ?? html) : splitMailHtml(clean)), [clean, m.body, m.text, m.snippet, html]);
  const part = (v: string) => (clean === null ? <p className="whitespace-pre-wrap">{v}</p> : <HtmlPart html={v} />);
  return (
    <>
      {part(parts.main)}
      {parts.signature && (
        <Fold show="Show signature" hide="Hide signature">
          {part(parts.signature)}
        </Fold>
      )}
      {parts.quoted && (
        <Fold show="Show quoted text" hide="Hide quoted text">
          {part(parts.quoted)}
        </Fold>
      )}
    </>
  );
}

function messageTime(m: Message): string {
  const ms = m.date ? Date.parse(m.date) : NaN;
  return Number.isNaN(ms) ? "" : new Date(ms).toLocaleString(undefined, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
}

interface ThreadData {
  messages: Message[];
  suggestions: string[];
}

function Reader({ thread, reply, onBack, onAct, onTrash }: { thread: Thread; reply: string | null; onBack: () => void; onAct: (k: keyof typeof ACTIONS) => void; onTrash: () => void }) {
  const go = useGo();
  const data = useCached<ThreadData>(`mail:thread:${thread.thread_id}`, () =>
    api.threadMessages(thread.thread_id).then((r) => ({
      messages: Array.isArray(r?.messages) ? (r.messages as unknown[]).filter((m): m is Message => !!m && typeof m === "object") : [],
      suggestions: suggestedReplies(r),
    })),
  );
  const [start, setStart] = useState<{ text: string; n: number } | null>(null);
  const [confirm, setConfirm] = useState(false);
  const [taskState, setTaskState] = useState<string | null>(null);
  const makeTask = async () => {
    setTaskState("Creating the task");
    try {
      const r = await api.taskFromEmail({ thread_id: thread.thread_id, action: cleanSubject(thread.subject ?? "") || "Follow up", description: thread.summary ?? "", due_date: null, priority: "medium" });
      const f = failureOf(r, "Creating the task");
      if (f) throw new Error(f);
      const id = taskIdOf(r);
      setTaskState(null);
      if (id) go("tasks", { id });
    } catch (err) {
      setTaskState(`Couldn't create the task. ${errorText(err)}`);
    }
  };
  useEffect(() => {
    api.markRead(thread.thread_id).catch(report("mark read"));
  }, [thread.thread_id]);
  const subject = cleanSubject(thread.subject ?? "") || "No subject";
  const messages = useMemo(() => data.data?.messages ?? [], [data.data]);
  const last = messages[messages.length - 1];
  const everyone = useMemo(() => threadPeople(messages as Record<string, unknown>[]), [messages]);
  return (
    <div className="flex min-h-0 flex-1 flex-col" onKeyDown={(e) => e.key === "Escape" && (e.target as HTMLElement).tagName !== "TEXTAREA" && onBack()}>
      <div className="flex items-center gap-1 px-3 pt-2">
        <Button size="sm" variant="ghost" icon={<ArrowLeft size={13} aria-hidden />} onClick={onBack}>
          Back to inbox (Esc)
        </Button>
        <span className="flex-1" />
        <Button size="sm" variant="ghost" onClick={() => onAct("done")}>
          Done
        </Button>
        <Button size="sm" variant="ghost" onClick={() => onAct("archive")}>
          Archive
        </Button>
        <ThreadMenu
          items={[
            ["Mark done", () => onAct("done")],
            ["Archive", () => onAct("archive")],
            ["Mark unread", () => onAct("unread")],
            ["Move to trash…", () => setConfirm(true)],
            ["Open in Vory on the web", () => void api.openOnWeb(thread.thread_id).catch(report("open_web"))],
            ["Ask Vory about this thread", () => handToAsk(go, { context: { kind: "thread", id: thread.thread_id, title: subject } })],
          ]}
        />
      </div>
      {confirm && (
        <div role="alertdialog" aria-label="Move to trash?" className="mx-3 flex items-center gap-2 text-[13px]">
          <span>Move to trash? There is no undo here.</span>
          <Button size="sm" onClick={() => setConfirm(false)}>
            Keep
          </Button>
          <Button size="sm" variant="primary" onClick={onTrash}>
            Trash
          </Button>
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto px-4 py-2 text-[13.5px]">
        <h2 className="text-[16px] font-semibold">{subject}</h2>
        <div className="flex gap-2 py-1">
          <Button size="sm" variant="ghost" busy={taskState === "Creating the task"} onClick={() => void makeTask()}>
            Make a task
          </Button>
        </div>
        {taskState && taskState !== "Creating the task" && <p role="alert" className="text-destructive">{taskState}</p>}
        {data.error && !data.data ? (
          <p role="alert">Couldn’t open this conversation</p>
        ) : !data.data ? (
          <p className="text-muted-foreground">Loading the conversation</p>
        ) : !messages.length ? (
          <p className="text-muted-foreground">This conversation has no messages</p>
        ) : (
          messages.map((m, i) => {
            const files = attachmentNames(m as Record<string, unknown>);
            return (
              <article key={m.id ?? m.message_id ?? i} className="border-b border-border py-2">
                <p className="flex gap-2">
                  <span className="flex-1 font-medium">{m.sender_name || m.sender_email || m.from}</span>
                  <span className="text-[12px] text-muted-foreground">{messageTime(m)}</span>
                </p>
                {toLine(recipientsOf(m as Record<string, unknown>)) && <p className="text-[12px] text-muted-foreground">{toLine(recipientsOf(m as Record<string, unknown>))}</p>}
                <MessageBody m={m} />
                {files.length > 0 && (
                  <ul aria-label="Attachment" className="mt-1 flex flex-wrap gap-1 text-[12px]">
                    {files.map((f, j) => (
                      <li key={j} className="rounded-sm border border-border px-1.5 py-0.5">
                        {f}
                      </li>
                    ))}
                  </ul>
                )}
              </article>
            );
          })
        )}
        {everyone.length > 0 && (
          <section aria-label="People on this thread" className="py-2 text-[12.5px]">
            <h3 className="font-medium">People on this thread</h3>
            <p className="text-muted-foreground">{everyone.map((p) => (p.name ? `${p.name} <${p.email}>` : p.email)).join(", ")}</p>
          </section>
        )}
        {(data.data?.suggestions.length ?? 0) > 0 && (
          <div className="flex flex-wrap gap-1 py-1" role="group" aria-label="Suggested replies">
            {data.data!.suggestions.map((t) => (
              <Button key={t} size="sm" variant="ghost" aria-label={`Reply with “${t}”`} title="Start your reply with this" onClick={() => setStart((s) => ({ text: t, n: (s?.n ?? 0) + 1 }))}>
                {t}
              </Button>
            ))}
          </div>
        )}
        {data.data && (
          <Composer
            thread={thread}
            messageId={last?.message_id ?? last?.id ?? null}
            defaultTo={addressList(last?.sender_email ? [last.sender_email] : thread.sender_email ? [thread.sender_email] : [])}
            subject={subject}
            nudge={reply}
            start={start}
          />
        )}
      </div>
    </div>
  );
}

// The thread's menu, also opened with the search shortcut while a thread is open: the frame leaves a
// shortcut that a view has handled to that view.
function ThreadMenu({ items }: { items: [string, () => void][] }) {
  const [open, setOpen] = useState(false);
  const [index, setIndex] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && !e.altKey && !e.shiftKey && (e.key === "k" || e.key === "K")) {
        e.preventDefault();
        setIndex(0);
        setOpen((o) => !o);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => !root.current?.contains(e.target as Node) && setOpen(false);
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);
  useEffect(() => {
    if (open) root.current?.querySelectorAll<HTMLElement>('[role="menuitem"]')[index]?.focus();
  }, [open, index]);
  const run = (fn: () => void) => {
    setOpen(false);
    fn();
  };
  return (
    <div
      ref={root}
      className="relative"
      onKeyDown={(e) => {
        if (!open) return;
        if (e.key === "Escape") {
          // Closing the menu is all Escape does here: it does not also leave the thread.
          e.preventDefault();
          e.stopPropagation();
          setOpen(false);
        } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
          e.preventDefault();
          e.stopPropagation();
          setIndex((i) => (i + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length);
        }
      }}
    >
      <Button size="sm" variant="ghost" aria-haspopup="menu" aria-expanded={open} onClick={() => (setIndex(0), setOpen((o) => !o))}>
        More (⌘K)
      </Button>
      {open && (
        <div role="menu" aria-label="Thread actions" className="absolute top-8 right-0 z-20 w-56 rounded-md border border-border bg-card p-1 shadow-lg">
          {items.map(([label, fn], i) => (
            <button key={label} type="button" role="menuitem" tabIndex={i === index ? 0 : -1} onClick={() => run(fn)} onMouseEnter={() => setIndex(i)} className={`flex w-full rounded-sm px-2 py-1.5 text-left text-[13px] ${i === index ? "bg-secondary" : ""}`}>
              {label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function Composer({ thread, messageId, defaultTo, subject, nudge, start = null, onClose }: { thread: Thread | null; messageId: string | null; defaultTo: string[]; subject: string; nudge: string | null; start?: { text: string; n: number } | null; onClose?: () => void }) {
  const key = api.draftKey(thread ? thread.thread_id : null);
  const noun = thread ? "reply" : "message";
  const [draft, setDraft] = useState<MailDraft>({ to: defaultTo, cc: [], subject, body: "" });
  const known = useContext(ContactsContext);
  const [showCc, setShowCc] = useState(false);
  const [chips, setChips] = useState<Chip[]>([]);
  const chipsRef = useRef(chips);
  chipsRef.current = chips;
  const host = useMemo<ChipHost>(() => ({ kind: "mail", get: () => chipsRef.current, update: (fn) => setChips((chipsRef.current = fn(chipsRef.current))) }), []);
  const [hold, setHold] = useState<number | null>(null);
  const [state, setState] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [writing, setWriting] = useState(false);
  const [sent, setSent] = useState(false);
  // A reply goes to the thread's sender until the user opens the recipients to change them.
  const [changing, setChanging] = useState(!thread);
  const loaded = useRef(false);

  useEffect(() => {
    void api.storedDraft<MailDraft>(key).then((d) => {
      if (d && typeof d === "object") {
        const c = clampDraft(d);
        setDraft(c);
        if (c.cc.length) setShowCc(true);
        if (c.cc.length || c.to.join() !== defaultTo.join()) setChanging(true);
      }
      loaded.current = true;
    });
    // The stored draft is read once per draft key; the recipients it is compared with are those of that moment.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  const update = (p: Partial<MailDraft>) => {
    const next = clampDraft({ ...draft, ...p });
    setDraft(next);
    if (loaded.current) void api.storeDraft(key, next);
  };

  // A suggested reply starts the text; what the user already wrote stays after it.
  useEffect(() => {
    if (start) update({ body: draft.body.trim() ? `${start.text}\n\n${draft.body}` : start.text });
  }, [start]); // eslint-disable-line react-hooks/exhaustive-deps

  const ready = chips.filter((c) => c.state === "ready" && c.id);
  const tooBig = ready.reduce((n, c) => n + c.size, 0) > ATTACHMENTS_TOGETHER_LIMIT;

  const send = async () => {
    setHold(null);
    setState("Sending");
    const content = draft.body;
    const html = `<p>${content.replace(/&/gu, "&amp;").replace(/</gu, "&lt;").replace(/\n/gu, "<br>")}</p>`;
    const body = thread ? { thread_id: thread.thread_id, message_id: messageId, content, html_content: html, to: draft.to, cc: draft.cc } : { to: draft.to, cc: draft.cc, subject: draft.subject, content, html_content: html };
    try {
      if (ready.length) await api.sendWithAttachments(thread ? "reply" : "new", body, ready.map((c) => c.id));
      else {
        const r = await api.send(!!thread, body);
        const f = failureOf(r, "Sending");
        if (f) throw new Error(f);
      }
      api.reportSent({ subject: thread ? subject : draft.subject, to: draft.to, attachments: ready.map((c) => c.name), threadId: thread?.thread_id ?? null }).catch(report("activity_report"));
      setState(`${thread ? "Reply" : "Message"} sent to ${draft.to.join(", ")}`);
      setSent(!!thread);
      setChanging(!thread);
      setChips([]);
      const cleared = { to: defaultTo, cc: [], subject, body: "" };
      setDraft(cleared);
      void api.forgetDraft(key).catch(report("kv_set"));
    } catch (err) {
      setState(null);
      setError(`Couldn't send. ${errorText(err).replace(/\.$/u, "")}. Your ${noun} is still here.`);
    }
  };

  const saveDraft = async () => {
    setError(null);
    setState("Saving the draft");
    const content = draft.body;
    try {
      const r = await api.saveDraft({ thread_id: thread?.thread_id ?? null, message_id: messageId, content, html_content: `<p>${content.replace(/&/gu, "&amp;").replace(/</gu, "&lt;").replace(/\n/gu, "<br>")}</p>`, subject: thread ? subject : draft.subject, to: draft.to, cc: draft.cc });
      const f = failureOf(r, "Saving the draft");
      if (f) throw new Error(f);
      setState("Draft saved to your mail");
    } catch (err) {
      setState(null);
      setError(`Couldn't save the draft. ${errorText(err).replace(/\.$/u, "")}. Your text is still here.`);
    }
  };

  useEffect(() => {
    if (hold === null) return;
    if (hold <= 0) {
      void send();
      return;
    }
    const t = setTimeout(() => setHold((h) => (h === null ? null : h - 1)), 1000);
    return () => clearTimeout(t);
  }, [hold]); // eslint-disable-line react-hooks/exhaustive-deps

  const startSend = () => {
    setError(null);
    const bad = [...draft.to, ...draft.cc].find((a) => !EMAIL.test(a));
    if (bad) return setError(`${bad} isn't an email address.`);
    if (!draft.to.length || !draft.body.trim() || tooBig) return;
    setHold(HOLD_SECONDS);
  };

  const [asking, setAsking] = useState(false);
  const [request, setRequest] = useState("");
  const [wrote, setWrote] = useState<string | null>(null);
  const [discarding, setDiscarding] = useState(false);
  const box = useRef<HTMLTextAreaElement>(null);

  const askVory = async () => {
    setWriting(true);
    setAsking(false);
    setError(null);
    const before = draft.body;
    const instruction = nudge && !before.trim() ? nudgeInstruction(nudge) : rewriteInstruction(request, before);
    try {
      const r = await api.draftReply(thread?.thread_id ?? null, instruction);
      update({ body: readReplyStream(r) });
      setWrote(before);
      setRequest("");
    } catch (err) {
      setError(`Vory couldn’t write that. ${errorText(err).replace(/\.$/u, "")}. Your reply is unchanged.`);
    } finally {
      setWriting(false);
    }
  };

  const discard = () => {
    setDiscarding(false);
    setWrote(null);
    forgetChips(chips);
    setChips([]);
    setDraft({ to: defaultTo, cc: [], subject, body: "" });
    setShowCc(false);
    void api.forgetDraft(key).catch(report("kv_set"));
    onClose?.();
  };
  const rewriting = !!draft.body.trim();
  const names = guestsLine(draft.to.map((a) => known.find((c) => c.email.toLowerCase() === a.toLowerCase())?.name || a));

  if (sent)
    return (
      <div className="mt-3 flex items-center gap-2 rounded-md border border-border p-2 text-[13px]">
        <p role="status" className="flex-1">
          {state}
        </p>
        <Button size="sm" onClick={() => (setSent(false), setState(null))}>
          Reply again
        </Button>
      </div>
    );

  return (
    <AttachTarget host={host} className="mt-3 flex flex-col gap-2 rounded-md border border-border p-2">
      <p className="text-[12px] font-medium text-muted-foreground">{thread ? "Reply" : "Message"}</p>
      {!changing ? (
        <p className="flex items-center gap-2 text-[12.5px]">
          <span className="min-w-0 flex-1 truncate">{`Reply to ${names}`}</span>
          <Button size="sm" variant="ghost" onClick={() => setChanging(true)}>
            Change recipients
          </Button>
        </p>
      ) : (
        <div className="flex items-start gap-1">
          <div className="min-w-0 flex-1">
            <Recipients label="To" placeholder="Add a recipient" value={draft.to} known={known} onChange={(to) => update({ to })} onError={setError} />
          </div>
          {!showCc && (
            <Button size="sm" variant="ghost" onClick={() => setShowCc(true)}>
              Add Cc
            </Button>
          )}
        </div>
      )}
      {changing && showCc && <Recipients label="Cc" placeholder="Add a recipient" value={draft.cc} known={known} onChange={(cc) => update({ cc })} onError={setError} />}
      {!thread && <input aria-label="Subject" placeholder="Subject" value={draft.subject} onChange={(e) => update({ subject: e.target.value })} className="h-8 rounded-sm border border-border bg-background px-2 text-[13px]" />}
      <textarea
        aria-label="Write your message"
        placeholder="Write your message"
        ref={box}
        value={draft.body}
        onChange={(e) => update({ body: e.target.value })}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            startSend();
          } else if (e.key === "Escape" && hold !== null) {
            e.preventDefault();
            e.stopPropagation();
            setHold(null);
          }
        }}
        rows={4}
        className="rounded-sm border border-border bg-background p-2 text-[13px]"
      />
      {wrote !== null && (
        <div className="flex items-center gap-2 text-[12.5px] text-muted-foreground">
          <span>Vory wrote this</span>
          <Button size="sm" variant="ghost" onClick={() => (update({ body: wrote }), setWrote(null))}>
            Undo
          </Button>
          <Button size="sm" variant="ghost" onClick={() => (setWrote(null), box.current?.focus())}>
            Edit
          </Button>
        </div>
      )}
      {asking && (
        <form
          className="flex items-center gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            if (request.trim() || rewriting) void askVory();
          }}
        >
          <input autoFocus aria-label={rewriting ? "What should change?" : "What should the reply say?"} placeholder={rewriting ? "What should change?" : "What should the reply say?"} value={request} onChange={(e) => setRequest(e.target.value)} onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), setAsking(false))} className="h-8 min-w-0 flex-1 rounded-sm border border-border bg-background px-2 text-[13px]" />
          <Button size="sm" variant="primary" type="submit" disabled={!request.trim() && !rewriting}>
            {rewriting ? "Rewrite" : "Write"}
          </Button>
          <Button size="sm" variant="ghost" type="button" onClick={() => setAsking(false)}>
            Cancel
          </Button>
        </form>
      )}
      {discarding && (
        <div role="alertdialog" aria-label={`Discard this ${noun}?`} className="flex items-center gap-2 text-[13px]">
          <span>Discard this {noun}?</span>
          <Button size="sm" onClick={() => setDiscarding(false)}>
            Keep
          </Button>
          <Button size="sm" variant="primary" onClick={discard}>
            Discard
          </Button>
        </div>
      )}
      <Chips host={host} chips={chips} />
      {tooBig && <p role="alert">The attachments are over 50 MB together. Remove one to send.</p>}
      {error && <p role="alert" className="text-destructive">{error}</p>}
      {state && <p role="status">{state}</p>}
      <div className="flex flex-wrap items-center gap-2">
        {hold !== null ? (
          <>
            <span>Sending in {hold}…</span>
            <Button size="sm" onClick={() => setHold(null)}>
              Cancel
            </Button>
          </>
        ) : (
          <Button size="sm" variant="primary" title={draft.to.length ? `Send to ${names}` : undefined} disabled={!draft.body.trim() || tooBig || chips.some((c) => c.state === "reading")} onClick={startSend}>
            Send
            <kbd aria-hidden className="ml-1 text-[11px] opacity-70">
              {/Mac/u.test(navigator.platform) ? "⌘" : "Ctrl"} ↵
            </kbd>
          </Button>
        )}
        <Button size="sm" variant="ghost" onClick={() => void saveDraft()}>
          Save draft
        </Button>
        {thread && (
        <Button size="sm" busy={writing} onClick={() => (nudge && !rewriting ? void askVory() : setAsking(true))}>
          {writing ? (rewriting ? "Vory is rewriting your reply…" : "Vory is writing a reply…") : rewriting ? "Ask Vory to rewrite this reply" : "Ask Vory to write this reply"}
        </Button>
        )}
        <label className="cursor-pointer text-[12.5px] text-muted-foreground hover:text-foreground">
          Attach files
          <input
            type="file"
            multiple
            hidden
            onChange={(e) => {
              addFiles(host, Array.from(e.target.files ?? []));
              e.target.value = "";
            }}
          />
        </label>
        <Button size="sm" variant="ghost" onClick={() => (draft.body.trim() || chips.length ? setDiscarding(true) : discard())}>
          Discard
        </Button>
      </div>
    </AttachTarget>
  );
}

