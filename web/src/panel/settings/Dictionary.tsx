// The Dictionary section: the corrections applied to dictation and meeting transcripts.
import { useCallback, useEffect, useRef, useState } from "react";
import { Button, Skeleton } from "../../kit/Button";
import { errorText } from "../../lib/errors";
import { ErrorBlock } from "../Blocks";
import { checkEntry, parseDictionary, putBack, type DictEntry } from "./rules";
import * as settings from "./client";

export function Dictionary() {
  const [entries, setEntries] = useState<DictEntry[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [errors, setErrors] = useState<{ from?: string; to?: string }>({});
  const [editing, setEditing] = useState<number | null>(null);
  const [edit, setEdit] = useState({ from: "", to: "" });
  const [filter, setFilter] = useState("");
  const [notice, setNotice] = useState<{ text: string; undo?: () => void } | null>(null);
  const writeSeq = useRef(0);
  const good = useRef<DictEntry[]>([]);
  const latest = useRef(entries);
  latest.current = entries;
  const load = useCallback(() => {
    settings.dictionaryGet().then(
      (v) => {
        const list = parseDictionary(v);
        good.current = list;
        setEntries(list);
      },
      (e) => setLoadError(errorText(e)),
    );
  }, []);
  useEffect(load, [load]);
  // Each change is written at once; a later write supersedes an earlier one, so only the newest answer
  // decides what the list shows.
  const write = (next: DictEntry[]) => {
    setEntries(next);
    const mine = ++writeSeq.current;
    settings.dictionarySet(next).then(
      () => {
        if (mine === writeSeq.current) good.current = next;
      },
      (e) => {
        if (mine !== writeSeq.current) return;
        setEntries(good.current);
        setNotice({ text: `The dictionary was not saved. ${errorText(e)}` });
      },
    );
  };
  if (loadError) return <ErrorBlock error={loadError} onRetry={load} />;
  if (!entries) return <Skeleton rows={3} />;
  const add = () => {
    const errs = checkEntry(from, to, entries, null);
    setErrors(errs);
    if (errs.from || errs.to) return;
    write([{ from: from.trim(), to: to.trim() }, ...entries]);
    setFrom("");
    setTo("");
  };
  const saveEdit = () => {
    if (editing === null) return;
    const errs = checkEntry(edit.from, edit.to, entries, editing);
    setErrors(errs);
    if (errs.from || errs.to) return;
    write(entries.map((e, i) => (i === editing ? { from: edit.from.trim(), to: edit.to.trim() } : e)));
    setEditing(null);
  };
  const shown = entries.map((e, i) => ({ e, i })).filter(({ e }) => !filter || `${e.from} ${e.to}`.toLowerCase().includes(filter.toLowerCase()));
  const input = "h-8 rounded-sm border border-border bg-background px-2 text-[13px]";
  return (
    <div className="flex flex-col gap-2 text-[13px]">
      <p className="text-muted-foreground">Applies to dictation and meeting transcripts.</p>
      <div className="flex items-start gap-2" onKeyDown={(e) => e.key === "Enter" && editing === null && add()}>
        <label className="flex flex-1 flex-col gap-0.5">
          <span className="text-[12px]">Heard as</span>
          <input className={input} value={from} onChange={(e) => setFrom(e.target.value)} aria-invalid={!!errors.from && editing === null} />
          {errors.from && editing === null && <span className="text-[12px] text-destructive">{errors.from}</span>}
        </label>
        <label className="flex flex-1 flex-col gap-0.5">
          <span className="text-[12px]">Write as</span>
          <input className={input} value={to} onChange={(e) => setTo(e.target.value)} aria-invalid={!!errors.to && editing === null} />
          {errors.to && editing === null && <span className="text-[12px] text-destructive">{errors.to}</span>}
        </label>
        <Button className="mt-4.5" onClick={add}>
          Add
        </Button>
      </div>
      {notice && (
        <div role="status" className="flex items-center gap-2 text-[12.5px]">
          <span className="flex-1">{notice.text}</span>
          {notice.undo && (
            <Button size="sm" variant="ghost" onClick={notice.undo}>
              Undo
            </Button>
          )}
        </div>
      )}
      <h3 className="pt-2 text-[12px] font-semibold text-muted-foreground uppercase">Corrections</h3>
      {entries.length > 8 && <input type="search" aria-label="Filter" placeholder="Filter" className={input} value={filter} onChange={(e) => setFilter(e.target.value)} />}
      {!entries.length ? (
        <p className="text-muted-foreground">No corrections yet</p>
      ) : !shown.length ? (
        <p className="text-muted-foreground">{`Nothing matches “${filter}”.`}</p>
      ) : (
        <ul>
          {shown.map(({ e, i }) =>
            editing === i ? (
              <li key={`${i}-edit`} className="flex flex-col gap-1 py-1" onKeyDown={(k) => (k.key === "Enter" ? saveEdit() : k.key === "Escape" && (k.stopPropagation(), setEditing(null)))}>
                <div className="flex gap-2">
                  <input aria-label="Heard as" className={input} value={edit.from} onChange={(x) => setEdit({ ...edit, from: x.target.value })} />
                  <input aria-label="Write as" className={input} value={edit.to} onChange={(x) => setEdit({ ...edit, to: x.target.value })} />
                  <Button size="sm" onClick={saveEdit}>
                    Save
                  </Button>
                </div>
                {(errors.from || errors.to) && <span className="text-[12px] text-destructive">{errors.from ?? errors.to}</span>}
              </li>
            ) : (
              <li key={`${i}-${e.from}`} className="flex items-center gap-2 py-1" data-row>
                <span className="flex-1">
                  {e.from} <span className="text-muted-foreground">→</span> {e.to}
                </span>
                <Button size="sm" variant="ghost" aria-label={`Edit correction for ${e.from}`} onClick={() => (setEditing(i), setEdit({ ...e }), setErrors({}))}>
                  Edit
                </Button>
                <Button
                  size="sm"
                  variant="ghost"
                  aria-label={`Delete correction for ${e.from}`}
                  onClick={() => {
                    const before = entries;
                    write(entries.filter((_, j) => j !== i));
                    setNotice({
                      text: `Removed “${e.from}”`,
                      undo: () => {
                        write(putBack(latest.current ?? [], e, before, i));
                        setNotice(null);
                      },
                    });
                  }}
                >
                  Delete
                </Button>
              </li>
            ),
          )}
        </ul>
      )}
    </div>
  );
}
