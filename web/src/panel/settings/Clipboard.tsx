// The Clipboard section: clipboard history, watching Downloads and the folders search looks in.
import { useState } from "react";
import { Button } from "../../kit/Button";
import { errorText } from "../../lib/errors";
import { PrefSwitch } from "./controls";
import type { PrefsCtx } from "./prefsView";
import * as settings from "./client";

export function Clipboard({ ctx }: { ctx: PrefsCtx }) {
  const [error, setError] = useState<string | null>(null);
  const folders = Array.isArray(ctx.prefs?.folders) ? (ctx.prefs!.folders as unknown[]).filter((f): f is string => typeof f === "string") : [];
  return (
    <>
      <PrefSwitch ctx={ctx} name="clipboard_history" label="Clipboard history" hint="Passwords are skipped." />
      <PrefSwitch ctx={ctx} name="watch_downloads" label="Watch Downloads" />
      <h3 className="pt-3 text-[12px] font-semibold text-muted-foreground uppercase">Folders to search</h3>
      <ul>
        {folders.map((f) => (
          <li key={f} className="flex items-center gap-2 py-1 text-[13px]" data-row>
            <span className="min-w-0 flex-1 truncate">{f}</span>
            <Button size="sm" variant="ghost" aria-label={`Stop searching ${f}`} onClick={() => ctx.save({ folders: folders.filter((x) => x !== f) })}>
              Remove
            </Button>
          </li>
        ))}
      </ul>
      <Button
        size="sm"
        onClick={() =>
          settings.pickFolder().then(
            (p) => typeof p === "string" && p && !folders.includes(p) && ctx.save({ folders: [...folders, p] }),
            (e) => setError(`Could not open the folder picker. ${errorText(e)}`),
          )
        }
      >
        Add folder…
      </Button>
      {error && <p className="text-[12.5px] text-destructive">{error}</p>}
    </>
  );
}
