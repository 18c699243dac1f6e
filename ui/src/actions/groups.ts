// The actions area's arrangement: groups in display order, each with its actions in project order.
import { actionGroupOf, collapseKey, DEFAULT_ACTION_GROUP, effectiveActionGroups } from "../store/definitions";
import type { ActionGroup, Project, ProjectAction } from "../store/types";

const byName = new Intl.Collator("en", { numeric: true, sensitivity: "base" });

/** The default group first, the rest by name: digits as numbers, case and accents ignored. */
export function sortedGroups(project: Pick<Project, "action_groups">): ActionGroup[] {
  const groups = effectiveActionGroups(project);
  const first = groups.filter((g) => g.id === DEFAULT_ACTION_GROUP.id);
  const rest = groups.filter((g) => g.id !== DEFAULT_ACTION_GROUP.id).sort((a, b) => byName.compare(a.name, b.name));
  return [...first, ...rest];
}

export interface GroupView {
  group: ActionGroup;
  actions: ProjectAction[];
  shut: boolean;
}

export function groupViews(project: Project): GroupView[] {
  const groups = sortedGroups(project);
  const all = effectiveActionGroups(project);
  return groups.map((group) => ({
    group,
    actions: project.actions.filter((a) => actionGroupOf(a, all) === group.id),
    shut: project.collapsed.includes(collapseKey(group.id)),
  }));
}

/** The name a group made for a dragged or moved action takes. */
export function newGroupName(groupCount: number): string {
  return `Action ${groupCount + 1}`;
}
