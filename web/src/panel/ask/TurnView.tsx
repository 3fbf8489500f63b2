// One turn of the chat: question, steps, the answer, result cards and the cards that wait on the user.
import { ChevronDown, ChevronRight } from "lucide-react";
import { memo, useState } from "react";
import { Button } from "../../kit/Button";
import { Mark } from "../../kit/Mark";
import { Markdown } from "../../lib/markdown";
import type { Go } from "../nav";
import { groupSteps, peoplePicker, plural, stepDuration, type Approval, type ConnectRequest, type Decision, type Question, type Turn } from "./rules";
import { localFormat, resultCard, type CardLink } from "./cards";
import { approve, markQuestionnaireAnswered, retry } from "./store";
import { report } from "../../lib/report";
import * as ask from "./client";

const openLink = (url: string) => void ask.openLink(url).catch(report("open_link"));

interface Props {
  turn: Turn;
  signedIn: boolean;
  connected: { key: string; name: string; reconnect: boolean }[];
  onContinue: (name: string) => void;
  onConnect: (toolkit: string) => Promise<void>;
  onRefreshApps: () => void;
  onAnswers: (text: string) => void;
  go: Go;
}

export const TurnView = memo(function TurnView({ turn, signedIn, connected, onContinue, onConnect, onRefreshApps, onAnswers, go }: Props) {
  const streaming = turn.status === "streaming";
  return (
    <article className="mb-4 flex flex-col gap-2" data-turn={turn.id} data-status={turn.status}>
      <p className="self-end rounded-md bg-secondary px-3 py-1.5 text-[13.5px] whitespace-pre-wrap">{turn.question}</p>
      {turn.attachments.length > 0 && <p className="self-end text-[12px] text-muted-foreground">{turn.attachments.map((a) => a.name).join(", ")}</p>}
      <Steps turn={turn} />
      {turn.answer && (
        <div className="text-[13.5px] leading-relaxed" data-answer>
          <Markdown text={turn.answer} onLink={openLink} />
          {streaming && <span className="ml-0.5 inline-block h-3.5 w-1.5 animate-pulse bg-foreground align-middle" aria-hidden data-caret />}
        </div>
      )}
      {turn.widgets.map((w, i) => (
        <ResultCard key={i} view={w} go={go} />
      ))}
      {turn.connects.map((c) => (
        <ConnectCard key={c.toolkit} req={c} connected={connected} onConnect={onConnect} onRefresh={onRefreshApps} onContinue={onContinue} />
      ))}
      {turn.approval && !streaming && <ApprovalCard approval={turn.approval} onDecide={(d) => void approve(turn.id, d)} />}
      {turn.questionnaire && !streaming && (
        <Questionnaire
          questions={turn.questionnaire}
          onSend={(text) => {
            markQuestionnaireAnswered(turn.id);
            onAnswers(text);
          }}
        />
      )}
      {turn.status === "stopped" && <p className="text-[13px] text-muted-foreground">Stopped.</p>}
      {turn.status === "error" && (
        <div role="alert" className="flex flex-col items-start gap-1.5 text-[13px]">
          <p>{turn.error || "Vory couldn’t answer that."}</p>
          {turn.reason === "not-signed-in" || turn.reason === "unauthorized" ? (
            <Button size="sm" onClick={() => ask.signIn().catch(report("sign_in"))}>
              Sign in
            </Button>
          ) : (
            <Button size="sm" onClick={() => retry(turn.id, signedIn)}>
              Try again
            </Button>
          )}
        </div>
      )}
    </article>
  );
});

function Steps({ turn }: { turn: Turn }) {
  const [open, setOpen] = useState(false);
  const groups = groupSteps(turn.steps);
  const streaming = turn.status === "streaming";
  if (streaming && !turn.answer && groups.length === 0) return <p className="text-[13px] text-muted-foreground" data-thinking>Thinking</p>;
  if (groups.length === 0) return null;
  const list = (
    <ul className="flex flex-col gap-0.5 text-[12.5px] text-muted-foreground" aria-label="Steps">
      {groups.map((g, i) => (
        <li key={i} className="flex gap-2">
          <span className="flex-1">
            {g.label}
            {g.count > 1 ? ` ×${g.count}` : ""}
          </span>
          <span>{g.failed ? "failed" : g.running ? "" : stepDuration(g.ms)}</span>
        </li>
      ))}
    </ul>
  );
  if (streaming) return list;
  const failed = groups.filter((g) => g.failed).length;
  return (
    <div>
      <button type="button" aria-expanded={open} onClick={() => setOpen(!open)} className="flex items-center gap-1 text-[12.5px] text-muted-foreground">
        {open ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
        {plural(turn.steps.length, "step")}
        {failed ? ` · ${failed} failed` : ""}
      </button>
      {open && list}
    </div>
  );
}

// A result card as its kind shows it (see cards.ts); a card or item with a place opens that view.
const cardFormat = localFormat();

function ResultCard({ view, go }: { view: Record<string, unknown>; go: Go }) {
  const card = resultCard(view, cardFormat);
  const follow = (l?: CardLink) => (l ? () => go(l.view, l.params) : undefined);
  const open = follow(card.open);
  return (
    <div className="rounded-md border border-border p-2.5 text-[13px]" data-widget={card.kind}>
      {card.label && <p className="text-[11.5px] uppercase text-muted-foreground">{card.label}</p>}
      {open ? (
        <button type="button" className="text-left font-medium hover:underline" onClick={open}>
          {card.title}
        </button>
      ) : (
        <p className="font-medium">{card.title}</p>
      )}
      {card.lines.map((l, i) => (
        <p key={i} className="text-muted-foreground">
          {l}
        </p>
      ))}
      {card.items.length > 0 && (
        <ul className="mt-1 flex flex-col gap-1">
          {card.items.map((it, i) => {
            const go1 = follow(it.open);
            return (
              <li key={i} className="flex flex-col">
                {go1 ? (
                  <button type="button" className="text-left hover:underline" onClick={go1}>
                    {it.title}
                  </button>
                ) : (
                  <span>{it.title}</span>
                )}
                {it.detail && <span className="text-[12px] text-muted-foreground">{it.detail}</span>}
              </li>
            );
          })}
          {card.more > 0 && <li className="text-[12px] text-muted-foreground">+{card.more}</li>}
        </ul>
      )}
    </div>
  );
}

function ConnectCard({ req, connected, onConnect, onRefresh, onContinue }: { req: ConnectRequest; connected: Props["connected"]; onConnect: Props["onConnect"]; onRefresh: () => void; onContinue: (name: string) => void }) {
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const isOn = connected.some((a) => a.key === `c-${req.toolkit.toLowerCase()}` && !a.reconnect);
  const start = async () => {
    setBusy(true);
    setFailed(false);
    try {
      await onConnect(req.toolkit);
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="flex flex-col gap-2 rounded-md border border-border p-2.5 text-[13px]" data-connect={req.toolkit}>
      <p className="flex items-center gap-2 font-medium">
        <Mark name={req.name} size={16} />
        {isOn ? `${req.name} connected` : `${req.reconnect ? "Reconnect" : "Connect"} ${req.name} to continue`}
      </p>
      {isOn ? (
        <Button size="sm" variant="primary" onClick={() => onContinue(req.name)}>
          Continue
        </Button>
      ) : (
        <div className="flex gap-2">
          <Button size="sm" variant="primary" onClick={() => void start()} disabled={busy}>
            {busy ? "Opening sign-in…" : `Connect ${req.name}`}
          </Button>
          <Button size="sm" onClick={onRefresh}>
            I’ve connected it
          </Button>
        </div>
      )}
      {failed && <p role="alert">Couldn’t start the sign-in. Try again, or connect it from Apps.</p>}
    </div>
  );
}

const CALENDAR_TOOL = /calendar|event/u;

function eventArgs(args: unknown): { title: string; time: string; attendees: string } | null {
  if (!args || typeof args !== "object") return null;
  const a = args as Record<string, unknown>;
  const title = String(a.title ?? a.summary ?? "");
  const start = String(a.start ?? a.start_time ?? "");
  const end = String(a.end ?? a.end_time ?? "");
  const people = Array.isArray(a.attendees) ? a.attendees.map((x) => (typeof x === "string" ? x : String((x as Record<string, unknown>)?.email ?? ""))).filter(Boolean) : [];
  return { title, time: end ? `${start} – ${end}` : start, attendees: people.join(", ") };
}

function ActionBody({ a }: { a: Approval["actions"][number] }) {
  const calendar = CALENDAR_TOOL.test(a.tool_name) && /create|update/u.test(a.tool_name);
  const ev = calendar ? eventArgs(a.arguments) : null;
  if (ev)
    return (
      <div>
        <p className="font-medium">{ev.title || a.summary}</p>
        {ev.time && <p className="text-muted-foreground">{ev.time}</p>}
        {ev.attendees && <p className="text-muted-foreground">{ev.attendees}</p>}
      </div>
    );
  return (
    <div>
      <p className="font-medium">{a.summary || a.tool_name}</p>
      {a.arguments !== null && a.arguments !== undefined && <pre className="max-h-32 overflow-auto text-[11.5px] whitespace-pre-wrap text-muted-foreground">{JSON.stringify(a.arguments, null, 2)}</pre>}
    </div>
  );
}

function ApprovalCard({ approval, onDecide }: { approval: Approval; onDecide: (d: Decision[]) => void }) {
  const [choice, setChoice] = useState<Record<string, boolean>>({});
  const actions = approval.actions;
  if (actions.length === 1) {
    const a = actions[0];
    const calendar = CALENDAR_TOOL.test(a.tool_name);
    const label = calendar && a.tool_name.includes("create") ? "Create event" : calendar && a.tool_name.includes("update") ? "Update event" : "Approve";
    return (
      <div className="flex flex-col gap-2 rounded-md border border-border p-2.5 text-[13px]" data-approval>
        <ActionBody a={a} />
        <div className="flex gap-2">
          <Button size="sm" variant="primary" onClick={() => onDecide([{ tool_use_id: a.tool_use_id, approve: true }])}>
            {label}
          </Button>
          <Button size="sm" onClick={() => onDecide([{ tool_use_id: a.tool_use_id, approve: false }])}>
            Not now
          </Button>
        </div>
      </div>
    );
  }
  const all = actions.every((a) => a.tool_use_id in choice);
  return (
    <div className="flex flex-col gap-2 rounded-md border border-border p-2.5 text-[13px]" data-approval>
      {actions.map((a) => (
        <div key={a.tool_use_id} className="flex items-start gap-2">
          <div className="flex-1">
            <ActionBody a={a} />
          </div>
          <Button size="sm" variant={choice[a.tool_use_id] === true ? "primary" : "secondary"} aria-pressed={choice[a.tool_use_id] === true} onClick={() => setChoice({ ...choice, [a.tool_use_id]: true })}>
            Approve
          </Button>
          <Button size="sm" variant={choice[a.tool_use_id] === false ? "primary" : "secondary"} aria-pressed={choice[a.tool_use_id] === false} onClick={() => setChoice({ ...choice, [a.tool_use_id]: false })}>
            Reject
          </Button>
        </div>
      ))}
      <div className="flex gap-2">
        <Button size="sm" variant="primary" disabled={!all} onClick={() => onDecide(actions.map((a) => ({ tool_use_id: a.tool_use_id, approve: choice[a.tool_use_id] === true })))}>
          {`Confirm ${actions.length} actions`}
        </Button>
        <Button size="sm" onClick={() => onDecide(actions.map((a) => ({ tool_use_id: a.tool_use_id, approve: false })))}>
          Reject all
        </Button>
      </div>
    </div>
  );
}

function Questionnaire({ questions, onSend }: { questions: Question[]; onSend: (text: string) => void }) {
  const [i, setI] = useState(0);
  const [answers, setAnswers] = useState<Record<string, string[]>>({});
  const [other, setOther] = useState("");
  const [warn, setWarn] = useState(false);
  const q = questions[i];
  const picker = peoplePicker(q);
  const several = q.multiple || !!picker?.several;
  const mine = answers[q.id] ?? [];
  const setMine = (v: string[]) => setAnswers({ ...answers, [q.id]: v });
  const toggle = (o: string) => setMine(several ? (mine.includes(o) ? mine.filter((x) => x !== o) : [...mine, o]) : [o]);
  const next = () => {
    const value = [...mine, ...(other.trim() ? [other.trim()] : [])];
    if (value.length === 0 && !picker) {
      setWarn(true);
      return;
    }
    const all = { ...answers, [q.id]: value.length ? value : [picker ? picker.empty : ""] };
    setAnswers(all);
    setOther("");
    setWarn(false);
    if (i + 1 < questions.length) setI(i + 1);
    else onSend(questions.map((x) => `${x.prompt}\n${(all[x.id] ?? []).join(", ")}`).join("\n\n"));
  };
  return (
    <div className="flex flex-col gap-2 rounded-md border border-border p-2.5 text-[13px]" data-questionnaire>
      <p className="font-medium">{q.prompt}</p>
      {q.description && <p className="text-muted-foreground">{q.description}</p>}
      <div className="flex flex-wrap gap-1.5">
        {q.options.map((o) => (
          <Button key={o} size="sm" variant={mine.includes(o) ? "primary" : "secondary"} aria-pressed={mine.includes(o)} onClick={() => toggle(o)}>
            {o}
          </Button>
        ))}
        {picker && (
          <Button size="sm" variant={mine.includes(picker.empty) ? "primary" : "secondary"} onClick={() => setMine([picker.empty])}>
            {picker.empty}
          </Button>
        )}
      </div>
      <input
        aria-label={q.options.length ? "Something else" : "Type your answer"}
        placeholder={q.options.length ? "Other" : "Type your answer"}
        value={other}
        onChange={(e) => setOther(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && next()}
        className="h-8 rounded-sm border border-border bg-background px-2"
      />
      {warn && <p role="alert">Answer this one to continue.</p>}
      <div className="flex gap-2">
        {i > 0 && (
          <Button size="sm" onClick={() => setI(i - 1)}>
            Back
          </Button>
        )}
        <Button size="sm" variant="primary" onClick={next}>
          {i + 1 < questions.length ? "Next" : "Send answers"}
        </Button>
      </div>
    </div>
  );
}
