// The Updates section: the update state and its action, the release channel, the version and the tours.
import { useCallback, useEffect, useState } from "react";
import { Button, Skeleton } from "../../kit/Button";
import { errorText } from "../../lib/errors";
import { useEvent } from "../../lib/ipc";
import type { UpdateStatus } from "../../lib/status";
import { Empty, type ViewProps } from "../viewKit";
import { needsMove, updateHint, updateLine } from "./rules";
import { LOCKED, Row } from "./controls";
import type { PrefsCtx } from "./prefsView";
import { report } from "../../lib/report";
import * as settings from "./client";

// The maker's own mail domain, whose accounts may choose the release channel; a build setting.
const MAKER_MAIL_DOMAIN = String(import.meta.env.VITE_MAKER_MAIL_DOMAIN ?? "").toLowerCase();

export function Updates({ ctx, snapshot }: { ctx: PrefsCtx; snapshot: ViewProps["snapshot"] }) {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [failed, setFailed] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [placement, setPlacement] = useState<{ translocated?: unknown; in_applications?: unknown } | null>(null);
  const [moving, setMoving] = useState(false);
  const [moveError, setMoveError] = useState<string | null>(null);
  const load = useCallback(() => {
    setFailed(false);
    settings.updateStatus().then(setStatus, () => setFailed(true));
  }, []);
  useEffect(load, [load]);
  useEffect(() => {
    settings.appPlacement().then((p) => setPlacement(p ?? null), report("app_placement"));
  }, []);
  const move = () => {
    setMoving(true);
    setMoveError(null);
    settings.moveToApplications().then(
      () => setMoving(false),
      (e) => {
        setMoving(false);
        setMoveError(`Could not move Vory. ${errorText(e)}`);
      },
    );
  };
  const staging = status?.channel === "staging";
  useEvent<UpdateStatus>("update:status", (s) => (setStatus(s), setFailed(false)));
  const v = status?.version || null;
  const version = ctx.view?.version;
  const busy = status?.state === "checking" || status?.state === "downloading" || status?.state === "installing";
  const act = (p: Promise<unknown>) => p.catch((e) => setError(`That did not work. ${errorText(e)}`));
  const extra = (
    <>
      <Row label="Version">
        <span className="text-[13px] text-muted-foreground">{version ?? snapshot?.version ?? ""}</span>
      </Row>
      <Row label="Welcome tour">
        <Button
          size="sm"
          onClick={() => {
            // The tour starts again from its first step, wherever it was left.
            void settings.restartWelcome().then(() => act(settings.showWelcome()));
          }}
        >
          Show again
        </Button>
      </Row>
      <Row label={staging ? "Preview what’s new" : "What’s new"}>
        <Button size="sm" onClick={() => void act(settings.showWhatsNew())}>
          {staging ? "Preview" : "Show again"}
        </Button>
      </Row>
    </>
  );
  if (failed)
    return (
      <>
        <Empty title="Update status did not load">
          <Button size="sm" onClick={load}>
            Try again
          </Button>
        </Empty>
        {extra}
      </>
    );
  if (!status) return <Skeleton rows={2} />;
  if (status.state === "disabled") return <p className="text-[13px]">Updates are managed by your IT team.</p>;
  const channelLock = ctx.locks.update_channel;
  const domain = (snapshot?.auth?.user?.email ?? "").split("@")[1]?.toLowerCase() ?? "";
  const showChannel = channelLock !== undefined || (!!MAKER_MAIL_DOMAIN && domain === MAKER_MAIL_DOMAIN);
  return (
    <>
      {showChannel && (
        <Row label="Release channel" lock={channelLock !== undefined ? channelLock || LOCKED : undefined}>
          <select aria-label="Release channel" disabled={channelLock !== undefined} value={typeof status.channel === "string" ? status.channel : "production"} onChange={(e) => void act(settings.setUpdateChannel(e.target.value))} className="h-7 rounded-sm border border-border bg-background px-1 text-[12.5px]">
            <option value="production">Production</option>
            <option value="staging">Staging</option>
          </select>
        </Row>
      )}
      {needsMove(placement, status) && (
        <div className="flex flex-col gap-1 py-1">
          <p className="text-[13px]">Vory is running from the disk image or Downloads. Move it to Applications so updates can install.</p>
          <div>
            <Button size="sm" variant="primary" busy={moving} onClick={move}>
              {moving ? "Moving…" : "Move to Applications"}
            </Button>
          </div>
          {moveError && <p className="text-[12.5px] text-destructive">{moveError}</p>}
        </div>
      )}
      <Row label={updateLine(status)} hint={updateHint(status)}>
        {status.state === "ready" || status.state === "needs_confirmation" ? (
          <Button size="sm" variant="primary" onClick={() => void act(settings.installUpdate(status.state === "needs_confirmation"))}>
            {status.state === "ready" ? "Restart to update" : `Install ${v ?? "update"}`}
          </Button>
        ) : (
          <Button size="sm" disabled={busy} onClick={() => void act(settings.checkForUpdate())}>
            Check for updates
          </Button>
        )}
      </Row>
      {error && <p className="text-[12.5px] text-destructive">{error}</p>}
      {extra}
    </>
  );
}
