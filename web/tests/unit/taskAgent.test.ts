import { describe, expect, test } from "vitest";
import { applyAgentAnswer, approvalBody, emptyRun, parseAgentEvent, pendingApproval } from "../../src/panel/tasks/agent";

describe("task agent events", () => {
  test.each([
    [{ id: 1, type: "agent_started" }, "Started working", "done"],
    [{ id: 2, type: "agent_step", text: "Reading the thread" }, "Reading the thread", "running"],
    [{ id: 3, type: "agent_step", tool: "gmail_search" }, "gmail_search", "running"],
    [{ id: 4, type: "agent_step" }, "Working", "running"],
    [{ id: 5, type: "agent_step", text: "Send", status: "failed" }, "Send", "failed"],
    [{ id: 6, type: "agent_approval", actions: [{ tool_use_id: "t1", summary: "Send a mail to Bo" }] }, "Needs your approval", "pending"],
    [{ id: 6, type: "agent_approval", status: "expired", actions: [{ tool_use_id: "t1" }] }, "Approval expired", "expired"],
    [{ id: 7, type: "agent_done" }, "Finished", "done"],
    [{ id: 8, type: "agent_error", message: "boom" }, "Hit a problem", "failed"],
    [{ id: 9, type: "agent_stopped" }, "Stopped", "done"],
  ])("%o reads %s", (ev, label, state) => {
    expect(parseAgentEvent(ev)).toMatchObject({ label, state });
  });

  test.each([[null], [{ type: "agent_step" }], [{ id: 1, type: "agent_bogus" }], [{ id: 2, type: "agent_approval", actions: [] }], [{ id: 3, type: "agent_approval", actions: [{ summary: "no id" }] }]])("%o changes nothing", (ev) => {
    expect(parseAgentEvent(ev)).toBeNull();
  });

  test("a run folds later states into the same step, follows the last id and ends on a final event", () => {
    let run = applyAgentAnswer({ ...emptyRun(), live: true }, { events: [{ id: "a", type: "agent_started" }, { id: "b", type: "agent_approval", actions: [{ tool_use_id: "t1", summary: "Post" }, { tool_use_id: "t2", summary: "Mail" }] }] });
    expect(run.live).toBe(true);
    expect(run.after).toBe("b");
    const waiting = pendingApproval(run)!;
    expect(approvalBody(waiting, true)).toEqual({ decisions: [{ tool_use_id: "t1", approve: true }, { tool_use_id: "t2", approve: true }] });
    run = applyAgentAnswer(run, [{ id: "b", type: "agent_approval", status: "approved", actions: [{ tool_use_id: "t1" }] }, { id: "c", type: "agent_done" }]);
    expect(run.steps.map((s) => s.label)).toEqual(["Started working", "Approved", "Finished"]);
    expect(pendingApproval(run)).toBeNull();
    expect(run.live).toBe(false);
  });

  test("the answer's own status says whether the run goes on", () => {
    expect(applyAgentAnswer(emptyRun(), { events: [], status: "running" }).live).toBe(true);
    expect(applyAgentAnswer({ ...emptyRun(), live: true }, { events: [], live: false }).live).toBe(false);
    expect(applyAgentAnswer({ ...emptyRun(), live: true }, "garbage").live).toBe(true);
  });
});
