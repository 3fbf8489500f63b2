import { useEffect, useRef } from "react";
import type { RuntimeStatus } from "../../lib/status";
import { FIRST_PASS_MS, nextPassDelay, runJudgingPass } from "./pass";

// Runs the judging pass 45 s after sign-in and then about every half hour while signed in. A pass that
// falls due while offline is skipped, not queued: the next one comes at its own time.
export function useProposalPass(snapshot: RuntimeStatus | null): void {
  const status = snapshot?.auth?.status;
  const signedIn = status === "signed_in" || status === "offline";
  const offline = useRef(false);
  offline.current = status === "offline";
  useEffect(() => {
    if (!signedIn) return;
    let timer: ReturnType<typeof setTimeout>;
    const tick = () => {
      const online = typeof navigator === "undefined" || navigator.onLine !== false;
      if (!offline.current && online) void runJudgingPass();
      timer = setTimeout(tick, nextPassDelay());
    };
    timer = setTimeout(tick, FIRST_PASS_MS);
    return () => clearTimeout(timer);
  }, [signedIn]);
}
