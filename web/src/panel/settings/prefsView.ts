// The preferences as Settings shows them, and the one save path every section writes through.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../lib/errors";
import { prefsOf, type Prefs, type PrefsView } from "../../lib/prefs";
import * as settings from "./client";

export interface PrefsCtx {
  view: PrefsView | null;
  prefs: Prefs | null;
  locks: Record<string, string>;
  save: (change: Partial<Prefs>) => void;
}

// One save path for every preference: merge, show at once, write the whole record, take the answer as the
// new view, and put the old one back if the write is refused.
export function usePrefsView(): PrefsCtx & { error: string | null; loadError: string | null; dismiss: () => void; reload: () => void } {
  const [view, setView] = useState<PrefsView | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const ref = useRef<PrefsView | null>(null);
  ref.current = view;
  const reload = useCallback(() => {
    setLoadError(null);
    settings.prefsGet<PrefsView>().then(
      (v) => (prefsOf(v) ? setView(v) : setLoadError("Vory couldn’t do that. Try again.")),
      (err) => setLoadError(errorText(err)),
    );
  }, []);
  useEffect(reload, [reload]);
  const save = useCallback((change: Partial<Prefs>) => {
    const old = ref.current;
    const prefs = prefsOf(old);
    if (!old || !prefs) return;
    const next: PrefsView = { ...old, prefs: { ...prefs, ...change } };
    ref.current = next;
    setView(next);
    settings.prefsSet<PrefsView>(next.prefs).then(
      (v) => {
        if (prefsOf(v)) {
          ref.current = v;
          setView(v);
        }
        setError(null);
      },
      (err) => {
        ref.current = old;
        setView(old);
        setError(`That change was not saved. ${errorText(err)}`);
      },
    );
  }, []);
  return { view, prefs: prefsOf(view), locks: view?.locks ?? {}, save, error, loadError, dismiss: () => setError(null), reload };
}
