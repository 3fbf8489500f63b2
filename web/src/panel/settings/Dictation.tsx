// The Dictation section: dictating anywhere and tidying up long dictations.
import { Button } from "../../kit/Button";
import type { ViewProps } from "../viewKit";
import { PrefSwitch, Row } from "./controls";
import type { PrefsCtx } from "./prefsView";

export function Dictation({ ctx, snapshot, go }: { ctx: PrefsCtx; snapshot: ViewProps["snapshot"]; go: ViewProps["go"] }) {
  return (
    <>
      <PrefSwitch ctx={ctx} name="dictation_enabled" label="Dictate anywhere" />
      <PrefSwitch ctx={ctx} name="dictation_cleanup" label="Tidy up long dictations" disabled={ctx.prefs?.dictation_enabled === false} />
      {snapshot?.dictation?.needs_accessibility && (
        <Row label="Accessibility" hint="Needed">
          <Button size="sm" onClick={() => go("settings", { section: "meetings" })}>
            Allow
          </Button>
        </Row>
      )}
    </>
  );
}
