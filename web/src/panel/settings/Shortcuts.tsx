// The Shortcuts section: the hold-to-talk key and the key combinations of hands-free, Ask and capture.
import { acceleratorLabel, dictationKeyLabel } from "../../lib/keys";
import type { PrefKeyOf } from "../../lib/prefs";
import type { ViewProps } from "../viewKit";
import { LOCKED, Row, ShortcutField } from "./controls";
import type { PrefsCtx } from "./prefsView";

const HOLD_KEYS = ["left_ctrl", "right_ctrl", "right_option"];

export function Shortcuts({ ctx, snapshot }: { ctx: PrefsCtx; snapshot: ViewProps["snapshot"] }) {
  const p = ctx.prefs!;
  const hold = dictationKeyLabel(String(p.dictation_key ?? "left_ctrl")) ?? "Left Ctrl";
  const sc = snapshot?.shortcuts;
  const field = (name: PrefKeyOf<string>, label: string, optional = false, emptyText?: string) => (
    <Row label={label} lock={ctx.locks[name] !== undefined ? ctx.locks[name] || LOCKED : undefined}>
      <ShortcutField label={label} value={String(p[name] ?? "")} optional={optional} emptyText={emptyText} disabled={ctx.locks[name] !== undefined} onChange={(v) => ctx.save({ [name]: v })} />
    </Row>
  );
  return (
    <>
      <Row label="Hold to talk">
        <select aria-label="Hold to talk" value={String(p.dictation_key ?? "left_ctrl")} disabled={p.dictation_enabled === false || ctx.locks.dictation_key !== undefined} onChange={(e) => ctx.save({ dictation_key: e.target.value })} className="h-7 rounded-sm border border-border bg-background px-1 text-[12.5px]">
          {HOLD_KEYS.map((k) => (
            <option key={k} value={k}>
              {dictationKeyLabel(k)}
            </option>
          ))}
        </select>
      </Row>
      {field("handsfree_shortcut", "Hands-free", true, `Double-tap ${hold}`)}
      {field("ask_shortcut", "Open Vory")}
      {sc?.ask_shortcut_fallback && sc.ask_shortcut && sc.ask_shortcut_active && (
        <p className="text-[12px] text-warn">{`${acceleratorLabel(sc.ask_shortcut) ?? sc.ask_shortcut} is taken by another app, so ${acceleratorLabel(sc.ask_shortcut_active) ?? sc.ask_shortcut_active} opens Vory instead.`}</p>
      )}
      {field("capture_shortcut", "Capture")}
    </>
  );
}
