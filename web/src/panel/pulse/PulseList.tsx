import { useState } from "react";
import { Button } from "../../kit/Button";
import { Mark } from "../../kit/Mark";
import { handToAsk } from "../ask/handover";
import { useGo } from "../nav";
import { Empty, NoticeLine, useNotice } from "../viewKit";
import { isSample, type PulseItem } from "./rules";
import { pulseError, type PulseResult } from "./usePulse";

export function PulseList({ items, accept, dismiss, focusId, onOpenTask, onReply }: { items: PulseItem[]; accept: (i: PulseItem) => Promise<PulseResult>; dismiss: (i: PulseItem) => Promise<PulseResult>; focusId?: string | null; onOpenTask?: (id: string) => void; onReply: (threadId: string) => void }) {
  const go = useGo();
  const { notice, show } = useNotice(6000);
  const [busy, setBusy] = useState<string | null>(null);
  const run = (i: PulseItem, op: (i: PulseItem) => Promise<PulseResult>) => {
    setBusy(i.id);
    op(i)
      .then(
        (r) =>
          show({
            text: r.text,
            action: r.undo
              ? {
                  label: "Undo",
                  run: () =>
                    void r.undo!().then(
                      () => show({ text: r.text === "Dismissed" ? "Back in Pulse" : "Undone" }),
                      (e) => show({ text: pulseError(e), tone: "error" }),
                    ),
                }
              : undefined,
          }),
        (e) => show({ text: pulseError(e), tone: "error" }),
      )
      .finally(() => setBusy(null));
  };
  if (!items.length) return <Empty title="Nothing to decide" lines={["Tasks that look done, or doubled up, will show up here."]} />;
  return (
    <div>
      <NoticeLine notice={notice} />
      <ul aria-label="Pulse">
        {items.map((i) => (
          <li key={i.id} data-row tabIndex={-1} data-pulse-id={i.id} className={`flex items-start gap-3 border-b border-border px-4 py-2.5 text-[13px] ${focusId && i.task_id === focusId ? "bg-accent" : ""}`}>
            {i.mark ? <Mark domain={i.mark.includes(".") ? i.mark : null} name={i.mark} size={16} /> : <span className="w-4" />}
            <div className="min-w-0 flex-1">
              <p className={`font-medium ${i.critical ? "text-destructive" : ""}`}>{i.question}</p>
              {i.because && <p className="text-[12.5px] text-muted-foreground">{i.because}</p>}
              <div className="mt-1.5 flex gap-2">
                <Button size="sm" variant="primary" busy={busy === i.id} onClick={() => (isSample(i) ? run(i, accept) : i.source === "mail" && i.thread_id ? onReply(i.thread_id) : i.ask ? handToAsk(go, { draft: i.ask, send: true }) : run(i, accept))}>
                  {i.accept}
                </Button>
                <Button size="sm" onClick={() => run(i, dismiss)}>
                  {i.dismiss}
                </Button>
                {i.task_id && onOpenTask && !isSample(i) && (
                  <Button size="sm" variant="ghost" onClick={() => onOpenTask(i.task_id!)}>
                    Open task
                  </Button>
                )}
              </div>
            </div>
          </li>
        ))}
      </ul>
    </div>
  );
}
