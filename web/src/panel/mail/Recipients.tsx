// A recipients field: chosen addresses as chips and a text field that suggests contacts as it is typed.
import { X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../lib/errors";
import { log } from "../../lib/ipc";
import { contactSuggestions } from "./client";
import { EMAIL, parseContacts, suggestContacts, type Contact } from "./rules";

const AUTOCOMPLETE_MS = 200;

// `more` is the placeholder once something is chosen, `nameOf` names a chip for its remove button, and
// `view` names the view in the log line of a failed lookup.
export function Recipients({ label, placeholder, more = "", value, known, onChange, onError, nameOf = (a) => a, view = "mail" }: { label: string; placeholder: string; more?: string; value: string[]; known: Contact[]; onChange: (list: string[]) => void; onError: (e: string | null) => void; nameOf?: (address: string) => string; view?: string }) {
  const [text, setText] = useState("");
  const [remote, setRemote] = useState<Contact[]>([]);
  const [active, setActive] = useState(0);
  const seq = useRef(0);

  useEffect(() => {
    const q = text.trim();
    const mine = ++seq.current;
    if (q.length < 2) return setRemote([]);
    const t = setTimeout(() => {
      contactSuggestions(q).then(
        (v) => mine === seq.current && setRemote(parseContacts(v)),
        (e) => {
          if (mine === seq.current) setRemote([]);
          log(`[${view}] contacts autocomplete failed: ${errorText(e).slice(0, 120)}`);
        },
      );
    }, AUTOCOMPLETE_MS);
    return () => clearTimeout(t);
  }, [text, view]);

  const suggestions = suggestContacts(text, known, remote, value);
  const pick = Math.min(active, Math.max(0, suggestions.length - 1));

  // Takes the highlighted suggestion, else what was typed when it reads as an address.
  const take = (): boolean => {
    const chosen = suggestions[pick]?.email ?? text.trim();
    if (!chosen) return false;
    if (!EMAIL.test(chosen)) {
      onError(`${chosen} isn't an email address.`);
      return false;
    }
    onError(null);
    if (!value.some((v) => v.toLowerCase() === chosen.toLowerCase())) onChange([...value, chosen].slice(0, 20));
    setText("");
    setActive(0);
    return true;
  };

  return (
    <div className="relative flex flex-wrap items-center gap-1 rounded-sm border border-border bg-background px-1 py-0.5" role="group" aria-label={label}>
      <span className="px-1 text-[12px] text-muted-foreground">{label}</span>
      {value.map((a) => (
        <span key={a} data-recipient={a} className="flex items-center gap-0.5 rounded-sm bg-secondary px-1.5 text-[12.5px]">
          {a}
          <button type="button" aria-label={`Remove ${nameOf(a)}`} onClick={() => onChange(value.filter((x) => x !== a))} className="text-muted-foreground hover:text-foreground">
            <X size={11} aria-hidden />
          </button>
        </span>
      ))}
      <input
        aria-label={label}
        placeholder={value.length ? more : placeholder}
        value={text}
        role="combobox"
        aria-expanded={suggestions.length > 0}
        aria-autocomplete="list"
        onChange={(e) => {
          setText(e.target.value);
          setActive(0);
        }}
        onKeyDown={(e) => {
          if ((e.key === "Enter" || e.key === "Tab" || e.key === ";" || e.key === ",") && text.trim()) {
            if (take() || e.key !== "Tab") e.preventDefault();
          } else if (e.key === "Backspace" && !text && value.length) {
            onChange(value.slice(0, -1));
          } else if ((e.key === "ArrowDown" || e.key === "ArrowUp") && suggestions.length) {
            e.preventDefault();
            e.stopPropagation();
            setActive((i) => (e.key === "ArrowDown" ? Math.min(suggestions.length - 1, i + 1) : Math.max(0, i - 1)));
          }
        }}
        onBlur={() => text.trim() && take()}
        className="h-7 min-w-24 flex-1 bg-transparent px-1 text-[13px] outline-none"
      />
      {suggestions.length > 0 && (
        <ul role="listbox" aria-label={`${label} suggestions`} className="absolute top-full left-0 z-10 mt-0.5 w-full rounded-sm border border-border bg-card py-0.5 shadow-sm">
          {suggestions.map((c, i) => (
            <li
              key={c.email}
              role="option"
              aria-selected={i === pick}
              onMouseDown={(e) => {
                e.preventDefault();
                setActive(i);
                onError(null);
                if (!value.includes(c.email)) onChange([...value, c.email].slice(0, 20));
                setText("");
              }}
              className={`cursor-pointer px-2 py-1 text-[12.5px] ${i === pick ? "bg-accent" : ""}`}
            >
              {c.name ? `${c.name} · ${c.email}` : c.email}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
