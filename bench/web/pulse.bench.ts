// Pulse over a heavy day: 500 tasks, 300 mail threads, 200 events and three days of stretches.
import { bench, describe } from "vitest";
import { judgeCases, pulseItems, type CalEvent, type MailThread, type PulseInput, type Stretch } from "../../web/src/panel/pulse/rules";
import { tmpTask, type Task } from "../../web/src/panel/tasks/model";

const NOW = Date.UTC(2024, 2, 14, 12);
const DAY = 86_400_000;
const COMMON = "budget deck vendor invoice contract review launch plan hiring roadmap pricing onboarding report forecast audit migration design sync call demo".split(" ");

// Titles drawn from a working vocabulary: a few common words and a long tail, as real task lists read.
function build(vocabulary: number): PulseInput {
  let seed = 7;
  const rnd = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
  const tail = Array.from({ length: Math.max(0, vocabulary - COMMON.length) }, (_, i) => `term${i.toString(36)}`);
  const words = [...COMMON, ...tail];
  const pick = () => words[Math.floor(rnd() ** 2 * words.length)];
  const title = (n: number) => Array.from({ length: n }, pick).join(" ");
  const tasks: Task[] = Array.from({ length: 500 }, (_, i) => ({ ...tmpTask(`${title(4)} #${1000 + (i % 60)}`, NOW - rnd() * 10 * DAY), id: `t${i}`, source_thread_id: i % 7 === 0 ? `th${i % 300}` : null }));
  const threads: MailThread[] = Array.from({ length: 300 }, (_, i) => ({ id: `th${i}`, title: title(5), smart_title: null, sender: "Bo", subject: title(6), summary: null, category: i % 5 === 0 ? "critical" : "business", latest_ms: NOW - rnd() * 9 * DAY, replied_ms: i % 3 === 0 ? NOW : 0, closed: false, action: i % 4 === 0 ? { title: title(4), detail: null, priority: "high", due_ms: 0 } : null }));
  const events: CalEvent[] = Array.from({ length: 200 }, (_, i) => ({ id: `e${i}`, title: title(3), start_ms: NOW - 7 * DAY + i * 3_000_000, end_ms: NOW - 7 * DAY + i * 3_000_000 + 1_800_000, attendees: ["Priya Shah", "Bo Chen"], off: false }));
  const stretches: Stretch[] = Array.from({ length: 3 * 400 }, (_, i) => ({ date: "", start_ms: NOW - 3 * DAY + i * 200_000, end_ms: NOW - 3 * DAY + i * 200_000 + 150_000, kind: "app", label: ["Chrome", "Code", "Slack", "Mail"][i % 4], title: `${title(4)} PO ${4000 + (i % 50)}`, titles: [] }));
  return { now: NOW, tasks, threads, sent: new Map(), events, stretches, narrative: [], screen: [], feed: [], signals: [], proposals: [], slackConnected: false, dismissed: {} };
}

const input = build(2000);
// The worst case: every title drawn from the same twenty words, so nearly every pair is compared in full.
const crowded = build(COMMON.length);

describe("pulse", () => {
  bench("pulseItems, 500 tasks / 300 threads / 200 events / 3 days", () => {
    pulseItems(input);
  });
  bench("judging pass cases over the same", () => {
    judgeCases(input, pulseItems(input), {});
  });
  bench("pulseItems, the same sizes, titles from twenty words", () => {
    pulseItems(crowded);
  });
});
