import { useEffect, useRef, useState } from "react";
import { Button } from "../kit/Button";
import { errorMessage } from "../lib/ipc";
import { dictationKeyLabel, isMac } from "../lib/keys";
import { REPORT_SHOT_LIMIT, REPORT_TEXT_LIMIT, bugReport, bugReportError, isUnrecognisedReportError, legacyReport } from "./views";
import { reportAs } from "../lib/report";
import { appVersion, reportLogs, reportScreenshot, sendReport } from "./bugReportClient";

const SHOT_WAIT_MS = 2500;
const TOO_LARGE = "The screenshot is over 2 MB, so it won’t be sent.";

export interface Shot {
  png: string | null;
  note: string | null;
}

export async function takeReportScreenshot(): Promise<Shot> {
  const answer = await Promise.race([
    reportScreenshot().catch(reportAs("bug_report_screenshot", null)),
    new Promise<null>((r) => setTimeout(() => r(null), SHOT_WAIT_MS)),
  ]);
  switch (answer?.status) {
    case "ok":
      return typeof answer.bytes === "number" && answer.bytes <= REPORT_SHOT_LIMIT && answer.png ? { png: answer.png, note: null } : { png: null, note: TOO_LARGE };
    case "too_large":
      return { png: null, note: TOO_LARGE };
    case "no_permission":
      return { png: null, note: "No screenshot: Vory doesn’t have Screen Recording permission." };
    default:
      return { png: null, note: null };
  }
}

export function BugReportDialog({ shot, view, dictationKey, onClose }: { shot: Shot; view: string; dictationKey?: string; onClose: () => void }) {
  const [text, setText] = useState("");
  const [shareLogs, setShareLogs] = useState(true);
  const [includeShot, setIncludeShot] = useState(true);
  const [sending, setSending] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const keyLabel = dictationKeyLabel(dictationKey);
  const placeholder = `What happened, and what did you expect?${keyLabel ? ` Hold ${keyLabel} to dictate.` : ""}`;

  useEffect(() => {
    boxRef.current?.querySelector("textarea")?.focus();
  }, []);

  const send = async () => {
    if (sending || !text.trim()) return;
    setSending(true);
    setResult(null);
    const logs = shareLogs ? await reportLogs(20000).catch(reportAs("bug_report_logs", "")) : "";
    const version = await appVersion().catch(reportAs("appVersion", null));
    const report = bugReport({
      text,
      view,
      at: new Date(),
      version,
      mac: isMac(),
      logs: typeof logs === "string" ? logs : "",
      screenshot: includeShot ? shot.png : null,
    });
    try {
      await sendReport(report);
      setResult({ ok: true, text: "Thanks. The report is in." });
    } catch (err) {
      const msg = errorMessage(err);
      if (isUnrecognisedReportError(msg) && (report.logs || report.screenshot_png)) {
        try {
          await sendReport(legacyReport(report));
          setResult({
            ok: true,
            text: report.screenshot_png ? "Thanks. The report is in, without the screenshot: this server doesn’t take one yet." : "Thanks. The report is in.",
          });
        } catch (again) {
          setResult({ ok: false, text: bugReportError(errorMessage(again)) });
        }
      } else setResult({ ok: false, text: bugReportError(msg) });
    } finally {
      setSending(false);
    }
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      onClose();
    } else if (e.key === "Tab") {
      const f = Array.from(boxRef.current!.querySelectorAll<HTMLElement>("textarea, input, button:not([disabled])"));
      if (!f.length) return;
      const at = f.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? f.length - 1 : at - 1) : at === f.length - 1 ? 0 : at + 1;
      e.preventDefault();
      f[next].focus();
    }
  };

  return (
    <div className="absolute inset-0 z-20 flex items-center justify-center bg-black/30" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={boxRef} role="dialog" aria-modal="true" aria-label="Report a bug" onKeyDown={onKey} className="flex w-[420px] max-w-[92%] flex-col gap-3 rounded-[14px] border border-border bg-card p-5 shadow-xl">
        <p className="text-[16px] font-semibold">Report a bug</p>
        <label className="flex flex-col gap-1 text-[12px] font-medium">
          What went wrong?
          <textarea
            rows={6}
            maxLength={REPORT_TEXT_LIMIT}
            placeholder={placeholder}
            value={text}
            onChange={(e) => setText(e.target.value)}
            className="resize-none rounded-sm border border-border bg-background p-2 text-[13.5px] font-normal"
          />
        </label>
        <label className="flex items-center gap-2 text-[13px]">
          <input type="checkbox" checked={shareLogs} onChange={(e) => setShareLogs(e.target.checked)} />
          Share app error logs (no meetings, mail or personal content)
        </label>
        {shot.png && (
          <>
            <img src={`data:image/png;base64,${shot.png}`} alt="Screenshot of the Vory pop-up that will be sent" className="max-h-32 self-start rounded-sm border border-border" />
            <label className="flex items-center gap-2 text-[13px]">
              <input type="checkbox" checked={includeShot} onChange={(e) => setIncludeShot(e.target.checked)} />
              Include screenshot (this window only)
            </label>
          </>
        )}
        {shot.note && <p className="text-[12.5px] text-muted-foreground">{shot.note}</p>}
        {result && (
          <p role={result.ok ? "status" : "alert"} className={`text-[13px] ${result.ok ? "text-ok" : "text-destructive"}`}>
            {result.text}
          </p>
        )}
        <div className="flex justify-end gap-2">
          {result?.ok ? (
            <Button variant="primary" onClick={onClose}>
              Done
            </Button>
          ) : (
            <>
              <Button onClick={onClose}>Cancel</Button>
              <Button variant="primary" disabled={!text.trim() || sending} onClick={() => void send()}>
                {sending ? "Sending…" : "Send report"}
              </Button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
