// Earlier chats: the list with its filter, and reading one chat back into turns.
import { ArrowLeft } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button, Skeleton } from "../../kit/Button";
import { errorText } from "../../lib/errors";
import { ageLabel, parseTime } from "../../lib/naming";
import { useNow } from "../../lib/ipc";
import { historyThreads, historyTurns, type ThreadSummary } from "./history";
import type { Turn } from "./rules";
import * as ask from "./client";

export async function loadThread(id: string): Promise<Turn[]> {
  const r = await ask.thread(id);
  return historyTurns(r);
}

export function HistoryList({ current, version, onOpen, onBack }: { current: string | null; version: number; onOpen: (id: string) => void; onBack: () => void }) {
  const [list, setList] = useState<ThreadSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState("");
  const seq = useRef(0);
  const now = useNow(60_000);
  const load = () => {
    const mine = ++seq.current;
    setError(null);
    ask.threads().then(
      (r) => mine === seq.current && setList(historyThreads(r)),
      (err) => mine === seq.current && setError(errorText(err)),
    );
  };
  useEffect(load, [version]);
  const shown = (list ?? []).filter((t) => t.title.toLowerCase().includes(filter.trim().toLowerCase()));
  return (
    <section aria-label="Chat history" data-view="ask" className="flex h-full flex-col">
      <div className="flex items-center gap-2 px-3 pt-2">
        <Button variant="ghost" size="sm" icon={<ArrowLeft size={13} aria-hidden />} onClick={onBack}>
          Back to the chat
        </Button>
        <input
          type="search"
          autoFocus
          placeholder="Search chats"
          aria-label="Search chats"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Escape") return;
            e.preventDefault();
            if (filter) setFilter("");
            else onBack();
          }}
          className="h-8 flex-1 rounded-sm border border-border bg-background px-2 text-[13px]"
        />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-3 py-2">
        {error ? (
          <div className="flex flex-col items-start gap-2 py-4 text-[13px]">
            <p>Couldn’t load your chats.</p>
            <Button onClick={load}>Try again</Button>
          </div>
        ) : list === null ? (
          <Skeleton rows={4} />
        ) : shown.length === 0 ? (
          <p className="py-4 text-[13px] text-muted-foreground">{list.length ? "No chats match." : "Your chats show up here."}</p>
        ) : (
          <ul className="flex flex-col">
            {shown.map((t) => (
              <li key={t.id}>
                <button type="button" data-row aria-current={t.id === current || undefined} onClick={() => onOpen(t.id)} className="flex w-full items-baseline gap-2 rounded-sm px-2 py-1.5 text-left hover:bg-secondary">
                  <span className="min-w-0 flex-1 truncate text-[13.5px]">{t.title || "Untitled chat"}</span>
                  <span className="text-[12px] text-muted-foreground">{t.count === 1 ? "1 message" : `${t.count} messages`}</span>
                  {t.at ? <span className="text-[12px] text-muted-foreground">{ageLabel(parseTime(t.at), now)}</span> : null}
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}
