import { describe, expect, it } from "vitest";
import { project } from "../testing/harness";
import type { ProjectAction } from "../store/types";
import { groupViews, sortedGroups } from "./groups";

const action = (id: string, group_id: string): ProjectAction => ({ id, name: id, command: "true", path: "", icon: "", confirm: false, group_id });

describe("action groups", () => {
  it("put the default group first and sort the rest by name, numbers as numbers", () => {
    const p = project("p", "p", {
      action_groups: [
        { id: "g1", name: "Deploy" },
        { id: "g2", name: "Build 10" },
        { id: "default", name: "Actions" },
        { id: "g3", name: "build 9" },
        { id: "g4", name: "Évaluer" },
        { id: "g5", name: "east" },
      ],
    });
    expect(sortedGroups(p).map((g) => g.name)).toEqual(["Actions", "build 9", "Build 10", "Deploy", "east", "Évaluer"]);
  });

  it("hold their actions in project order; an unknown group counts as the default; shut groups are marked", () => {
    const p = project("p", "p", {
      action_groups: [{ id: "g1", name: "Data" }],
      actions: [action("a", "g1"), action("b", "gone"), action("c", "default"), action("d", "g1")],
      collapsed: ["group:g1"],
    });
    expect(groupViews(p).map((v) => [v.group.name, v.actions.map((a) => a.id), v.shut])).toEqual([
      ["Actions", ["b", "c"], false],
      ["Data", ["a", "d"], true],
    ]);
  });
});
