// The Account section: who is signed in, the connected apps, the languages and opening at login.
import { useEffect, useState } from "react";
import { Button, Skeleton } from "../../kit/Button";
import { errorText } from "../../lib/errors";
import { ConnectedApps } from "./ConnectedApps";
import type { ViewProps } from "../viewKit";
import { Row, Switch } from "./controls";
import { reportThen } from "../../lib/report";
import * as settings from "./client";

export function Account({ snapshot }: { snapshot: ViewProps["snapshot"] }) {
  const status = snapshot?.auth?.status;
  const user = snapshot?.auth?.user;
  const [error, setError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState(false);
  const [autostart, setAutostart] = useState<boolean | null>(null);
  useEffect(() => {
    settings.autostartStatus().then((v) => setAutostart(v === true || (v as { enabled?: boolean })?.enabled === true), reportThen("autostart_status", () => setAutostart(null)));
  }, []);
  if (!status || status === "validating") return <Skeleton rows={3} />;
  return (
    <div>
      {status !== "signed_in" && status !== "offline" ? (
        <Row label="Not signed in">
          <Button size="sm" variant="primary" onClick={() => settings.signIn().catch((e) => setError(`Could not open the sign-in page. ${errorText(e)}`))}>
            Sign in
          </Button>
        </Row>
      ) : (
        <Row label={user?.name || user?.email || ""} hint={[user?.email, typeof user?.organisation === "string" ? user.organisation : typeof user?.org === "string" ? user.org : null].filter(Boolean).join(" · ")} lock={status === "offline" ? "Offline" : undefined}>
          {confirm ? (
            <span className="flex items-center gap-1">
              <span className="text-[12.5px]">Sign out of Vory?</span>
              <Button size="sm" onClick={() => setConfirm(false)}>
                Cancel
              </Button>
              <Button size="sm" variant="primary" onClick={() => settings.signOut().then(() => setConfirm(false), (e) => setError(`Could not sign out. ${errorText(e)}`))}>
                Sign out
              </Button>
            </span>
          ) : (
            <Button size="sm" onClick={() => setConfirm(true)}>
              Sign out
            </Button>
          )}
        </Row>
      )}
      {(status === "signed_in" || status === "offline") && <ConnectedApps />}
      <Row label="Languages">
        <Button size="sm" onClick={() => window.dispatchEvent(new Event("vory:languages"))}>
          Change
        </Button>
      </Row>
      <Row label="Open Vory at login">
        <Switch
          label="Open Vory at login"
          checked={autostart === true}
          disabled={autostart === null}
          onChange={(v) => {
            const old = autostart;
            setAutostart(v);
            settings.setAutostart(v).catch((e) => {
              setAutostart(old);
              setError(errorText(e));
            });
          }}
        />
      </Row>
      {error && <p className="text-[12.5px] text-destructive">{error}</p>}
    </div>
  );
}
