// Handing a task to the assistant's task agent, and following its run step by step.
import { useCallback, useEffect, useRef, useState } from "react";
import { Button } from "../../kit/Button";
import { errorKind, errorText } from "../../lib/errors";
import { applyAgentAnswer, approvalBody, emptyRun, pendingApproval, type AgentRun, type AgentStep } from "./agent";
import { report } from "../../lib/report";
import { agentRun, decideAgentSteps, startAgent, stopAgent } from "./client";

const POLL_MS = 2000;
// Polls that fail in a row before the view stops asking; the run goes on at the backend.
const MAX_POLL_FAILURES = 5;


function problem(err: unknown): string {
  const t = errorText(err);
  return errorKind(t) === "error" ? `Hit a problem: ${t}` : t;
}

export function TaskAgent({ taskId, offline, instructions }: { taskId: string; offline: boolean; instructions?: string }) {
  const [run, setRun] = useState<AgentRun>(emptyRun);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [line, setLine] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const runRef = useRef(run);
  runRef.current = run;
  const openRef = useRef(open);
  openRef.current = open;
  const failures = useRef(0);

  const poll = useCallback(async () => {
    const r = runRef.current;
    const answer = await agentRun(taskId, r.after ?? undefined, [...openRef.current].join(",") || undefined);
    setRun((old) => applyAgentAnswer(old, answer));
  }, [taskId]);

  // A run already going when the task opens is picked up.
  useEffect(() => {
    setRun(emptyRun());
    void poll().catch(report("task agent poll"));
  }, [poll]);

  useEffect(() => {
    if (!run.live) return;
    const t = setTimeout(() => {
      poll().then(
        () => (failures.current = 0),
        (err) => {
          failures.current += 1;
          if (failures.current >= MAX_POLL_FAILURES) {
            setRun((old) => ({ ...old, live: false }));
            setLine(problem(err));
          }
        },
      );
    }, POLL_MS);
    return () => clearTimeout(t);
  }, [run, poll]);

  const start = async () => {
    if (offline) return setLine("Edits need a connection. Nothing was changed.");
    setBusy(true);
    setLine(null);
    try {
      await startAgent(taskId, instructions?.trim() ? { instructions: instructions.trim() } : {});
      failures.current = 0;
      setRun((old) => ({ ...old, live: true }));
      setLine("Vory is on it");
    } catch (err) {
      setLine(`Vory didn’t start. ${errorText(err)}`);
    } finally {
      setBusy(false);
    }
  };

  const stop = () =>
    stopAgent(taskId).then(
      () => void poll().catch(report("task agent poll")),
      (err) => setLine(problem(err)),
    );

  const decide = (step: AgentStep, approve: boolean) =>
    decideAgentSteps(taskId, approvalBody(step, approve)).then(
      () => {
        setRun((old) => ({ ...old, live: true, steps: old.steps.map((s) => (s.id === step.id ? { ...s, state: approve ? "approved" : "rejected", label: approve ? "Approved" : "Rejected" } : s)) }));
      },
      (err) => setLine(problem(err)),
    );

  const waiting = pendingApproval(run);
  return (
    <section aria-label="Task agent" className="flex flex-col gap-1">
      <div className="flex items-center gap-2">
        {run.live ? (
          <>
            <span className="text-muted-foreground">Vory is working</span>
            <Button size="sm" onClick={() => void stop()}>
              Stop
            </Button>
          </>
        ) : (
          <Button size="sm" busy={busy} onClick={() => void start()}>
            Assign to Vory
          </Button>
        )}
      </div>
      {line && <p role="status">{line}</p>}
      {run.steps.length > 0 && (
        <ol aria-label="Steps" className="flex flex-col gap-1">
          {run.steps.map((s) => (
            <li key={s.id} data-state={s.state} className={`rounded-sm px-2 py-1 ${s.state === "failed" ? "text-destructive" : ""}`}>
              <button
                type="button"
                className="text-left"
                aria-expanded={open.has(s.id)}
                onClick={() =>
                  setOpen((o) => {
                    const n = new Set(o);
                    if (n.has(s.id)) n.delete(s.id);
                    else n.add(s.id);
                    return n;
                  })
                }
              >
                {s.label}
              </button>
              {(s.type === "agent_approval" || open.has(s.id)) && s.detail && <p className="text-[12px] text-muted-foreground">{s.detail}</p>}
              {s.type === "agent_approval" && (
                <ul className="ml-3 list-disc text-[12.5px]">
                  {s.actions.map((a) => (
                    <li key={a.tool_use_id}>{a.summary}</li>
                  ))}
                </ul>
              )}
              {waiting?.id === s.id && (
                <div className="mt-1 flex gap-2">
                  <Button size="sm" variant="primary" onClick={() => void decide(s, true)}>
                    Approve
                  </Button>
                  <Button size="sm" onClick={() => void decide(s, false)}>
                    Reject
                  </Button>
                </div>
              )}
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
