// Home's dense list: one row per project with its worst state, name, description, services up, a
// CPU trend band, CPU, memory and Edit. Columns drop in a fixed order as the list narrows.
import { useCallback, useLayoutEffect, useRef, useState } from "react";
import { useApp, useAppStore } from "../../appContext";
import { CpuTrendBand, StateGlyph, StateLine } from "../../controls/badges";
import { formatCpu, formatMemory, sumMetrics } from "../../controls/figures";
import { observeResize } from "../../controls/measure";
import { chipButton, SURFACES } from "../../controls/surfaces";
import { statusOf, worstStatus } from "../../store/runtime";
import type { Project, ServiceMetrics } from "../../store/types";
import { BAND_CELLS, chooseTier, listCellWidth, tierColumns, tierShows, widthInCells } from "./listLayout";

export function byName(projects: Project[]): Project[] {
  return [...projects].sort((a, b) => a.name.localeCompare(b.name));
}

export function ProjectList({ projects, onEditProject }: { projects: Project[]; onEditProject: (id: string) => void }) {
  const { store } = useApp();
  const services = useAppStore((s) => s.services);
  const statuses = useAppStore((s) => s.statuses);
  const metrics = useAppStore((s) => s.metrics);
  const cpuHistory = useAppStore((s) => s.cpuHistory);
  const textScale = useAppStore((s) => s.display.text_scale);
  const list = useRef<HTMLDivElement>(null);
  const [cells, setCells] = useState<number | null>(null);

  const measure = useCallback(() => {
    const el = list.current;
    if (!el) return;
    const root = getComputedStyle(document.documentElement);
    const rootScale = parseFloat(root.getPropertyValue("--text-scale")) || 1;
    const fontSize = parseFloat(getComputedStyle(el).fontSize) || 0;
    setCells(widthInCells(el.clientWidth, listCellWidth(fontSize, rootScale, textScale)));
  }, [textScale]);
  useLayoutEffect(() => (list.current ? observeResize(list.current, measure) : undefined), [measure]);

  const tier = chooseTier(cells);
  const shows = tierShows(tier);
  const columns = { gridTemplateColumns: tierColumns(tier) };
  const figure = "text-right text-label tabular-nums text-fg";
  const head = "text-label-micro uppercase tracking-label-micro text-fg-dim";

  return (
    <div
      ref={list}
      data-project-list
      data-list-ch={cells === null ? "unmeasured" : cells.toFixed(1)}
      data-list-tier={tier}
      className="overflow-hidden rounded-box border border-edge text-body"
    >
      {/* The header's columns are sized in the rows' characters, so it keeps their font size. */}
      <div aria-hidden="true" className="grid items-center gap-x-2 border-b border-edge px-3 py-1 text-body" style={columns}>
        <span className={head}>State</span>
        <span className={head}>Project</span>
        {shows.description && <span />}
        <span className={`${head} text-right`}>Up</span>
        {shows.band && <span className={head}>Cpu trend</span>}
        <span className={`${head} text-right`}>Cpu</span>
        {shows.memory && <span className={`${head} text-right`}>Mem</span>}
        <span />
      </div>
      {byName(projects).map((project, i, all) => {
        const own = services.filter((svc) => svc.project_id === project.id);
        const worst = worstStatus(own, statuses);
        const crashed = worst?.status.state === "crashed";
        const up = own.filter((svc) => statusOf(statuses, svc.id).state === "running").length;
        const measured = own.map((svc) => metrics[svc.id]).filter((m): m is ServiceMetrics => m !== undefined);
        const sum = measured.length > 0 ? sumMetrics(measured) : null;
        const on = crashed ? "wash" : "overlay";
        const dash = <span className={`text-right text-label ${SURFACES[on].dim}`}>—</span>;
        return (
          <div
            key={project.id}
            data-project-row
            style={columns}
            className={`relative grid min-h-[var(--row-height)] items-center gap-x-2 px-3 ${i < all.length - 1 ? "border-b border-edge" : ""} ${
              crashed ? "bg-crashed-wash hover:shadow-[inset_0_0_0_1px_var(--interaction)]" : "bg-panel hover:bg-highlight-chrome"
            }`}
          >
            <span className="flex min-w-0 items-center gap-2">
              {worst ? (
                <>
                  <StateGlyph state={worst.status.state} />
                  <StateLine state={worst.status.state} on={on} />
                </>
              ) : (
                <span className={`text-label ${SURFACES[on].dim}`}>no services</span>
              )}
            </span>
            <button
              type="button"
              aria-label={`Open ${project.name}`}
              onClick={() => store.getState().openProject(project.id)}
              className={`min-w-0 truncate text-left text-fg after:absolute after:inset-0 after:content-[''] ${crashed ? "font-semibold" : ""}`}
            >
              {project.name}
            </button>
            {shows.description && <span className={`min-w-0 truncate ${SURFACES[on].dim}`}>{project.description}</span>}
            <span className={figure}>{`${up}/${own.length}`}</span>
            {shows.band && <CpuTrendBand samples={cpuHistory[project.id] ?? []} fixed={BAND_CELLS} />}
            {sum ? <span className={figure}>{formatCpu(sum.cpu)}</span> : dash}
            {shows.memory && (sum ? <span className={figure}>{formatMemory(sum.mem_bytes)}</span> : dash)}
            <span className="relative z-10 flex justify-end">
              <button type="button" onClick={() => onEditProject(project.id)} className={chipButton(on)}>
                Edit
              </button>
            </span>
          </div>
        );
      })}
    </div>
  );
}
