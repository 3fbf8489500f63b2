// The Meetings section: pausing on silence, slides from shared screens and the permissions recording needs.
import { useCallback, useEffect, useState } from "react";
import { Button } from "../../kit/Button";
import { errorText } from "../../lib/errors";
import { LOCKED, PrefSwitch, Row } from "./controls";
import type { PrefsCtx } from "./prefsView";
import * as settings from "./client";

const PERMISSIONS: [string, string][] = [
  ["microphone", "Microphone"],
  ["accessibility", "Accessibility"],
  ["screen_recording", "Screen Recording"],
];

export function Meetings({ ctx }: { ctx: PrefsCtx }) {
  const [perms, setPerms] = useState<Record<string, string> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const read = useCallback(() => {
    settings.permissionsStatus().then(
      (v) => (setPerms(v && typeof v === "object" ? v : {}), setLoadFailed(false)),
      () => setLoadFailed(true),
    );
  }, []);
  useEffect(() => {
    read();
    const on = () => document.visibilityState === "visible" && read();
    window.addEventListener("focus", read);
    document.addEventListener("visibilitychange", on);
    return () => {
      window.removeEventListener("focus", read);
      document.removeEventListener("visibilitychange", on);
    };
  }, [read]);
  const minutes = Number(ctx.prefs?.silence_minutes ?? 20);
  return (
    <>
      <Row label="Pause when no one is talking" lock={ctx.locks.silence_minutes !== undefined ? ctx.locks.silence_minutes || LOCKED : undefined}>
        <select aria-label="Pause when no one is talking" value={minutes} disabled={ctx.locks.silence_minutes !== undefined} onChange={(e) => ctx.save({ silence_minutes: Number(e.target.value) })} className="h-7 rounded-sm border border-border bg-background px-1 text-[12.5px]">
          {[0, 10, 20, 30, 60].map((m) => (
            <option key={m} value={m}>
              {m === 0 ? "Never" : `After ${m} min`}
            </option>
          ))}
        </select>
      </Row>
      <PrefSwitch ctx={ctx} name="meeting_snapshots" label="Keep slides from shared screens" />
      <h3 className="pt-3 text-[12px] font-semibold text-muted-foreground uppercase">Permissions</h3>
      {loadFailed ? (
        <p className="text-[12.5px] text-destructive">Permission status did not load</p>
      ) : (
        PERMISSIONS.map(([id, label]) => {
          const s = perms?.[id];
          const ask = s === "undetermined" && id !== "screen_recording";
          return (
            <Row key={id} label={label} hint={s === "granted" ? "Allowed" : s === "denied" ? "Blocked" : s ? "Not asked yet" : ""}>
              {s && s !== "granted" && (
                <Button
                  size="sm"
                  onClick={() =>
                    (ask ? settings.requestPermission(id) : settings.openPrivacySettings(id)).then(read, (e) => setError(`Could not open that permission. ${errorText(e)}`))
                  }
                >
                  {ask ? "Allow" : "Open Settings"}
                </Button>
              )}
            </Row>
          );
        })
      )}
      <p className="text-[12px] text-muted-foreground">A permission lets Vory hear or see; recording still starts only when you say so.</p>
      {error && <p className="text-[12.5px] text-destructive">{error}</p>}
    </>
  );
}
