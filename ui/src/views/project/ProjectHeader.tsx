// The head of a project's view: banner, logo, name, Start all / Stop all and Edit, the last
// project-level error, the description, the links and how many services run.
import { useApp, useAppStore } from "../../appContext";
import { bannerInk } from "../../components/mark/banner";
import { Icon } from "../../controls/icons";
import { leadButton, secondaryButton } from "../../controls/surfaces";
import { bannerPreset } from "../../store/definitions";
import { isActive, statusOf } from "../../store/runtime";
import type { Project } from "../../store/types";
import { LinkRow } from "./LinkRow";
import { ProjectLogo } from "./ProjectLogo";

export function ProjectHeader({ project, onEdit }: { project: Project; onEdit: () => void }) {
  const { store } = useApp();
  const services = useAppStore((s) => s.services);
  const statuses = useAppStore((s) => s.statuses);
  const error = useAppStore((s) => s.projectErrors[project.id] ?? "");
  const own = services.filter((svc) => svc.project_id === project.id);
  const states = own.map((svc) => statusOf(statuses, svc.id));
  const running = states.filter((st) => st.state === "running").length;
  const anyActive = states.some(isActive);
  const none = own.length === 0;
  const preset = bannerPreset(project);

  return (
    <section data-project-header className="relative shrink-0 overflow-hidden border-b border-edge bg-panel">
      <div
        aria-hidden="true"
        data-banner={preset}
        className="banner-ink banner-layers pointer-events-none absolute inset-0"
        style={bannerInk(preset)}
      />
      <div className="relative flex flex-col gap-2 px-4 pb-3 pt-4">
        <div className="flex min-w-0 items-center gap-3">
          <ProjectLogo name={project.name} logo={project.logo} size={56} ratio={0.42} />
          <h2 className="min-w-0 flex-1 truncate text-display font-semibold tracking-display text-fg" title={project.name}>
            {project.name}
          </h2>
          <button
            type="button"
            data-project-service-control
            data-rung={anyActive ? "stop-lead" : "lead"}
            disabled={none}
            onClick={() => void (anyActive ? store.getState().stopProject(project.id) : store.getState().startProject(project.id))}
            className={leadButton(anyActive)}
          >
            <Icon name={anyActive ? "stop" : "start"} size={3} />
            {anyActive ? "Stop all" : "Start all"}
          </button>
          <button type="button" onClick={onEdit} className={secondaryButton("raised")}>
            Edit
          </button>
        </div>
        {error !== "" && (
          <p role="status" className="select-text text-body text-crashed">
            {error}
          </p>
        )}
        {project.description !== "" && <p className="truncate text-body text-fg-dim">{project.description}</p>}
        <LinkRow
          key={project.id}
          links={project.links}
          trailing={
            <span
              data-running-count
              className={`whitespace-nowrap text-label tabular-nums tracking-label ${none ? "text-fg-dim" : "text-running"}`}
            >
              {none ? "NO SERVICES" : `${running}/${own.length} RUNNING`}
            </span>
          }
        />
      </div>
    </section>
  );
}
