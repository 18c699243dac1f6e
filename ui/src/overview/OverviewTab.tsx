// A project's first tab: its actions above its service cards, grouped by state, crashed first.
// It owns the action dialog and the two confirmations an action may need.
import { useMemo, useState } from "react";
import { useApp, useAppStore } from "../appContext";
import { ActionDialog } from "../actions/ActionDialog";
import { ActionsArea } from "../actions/ActionsArea";
import { CardGrid, claimAttributes, ConfirmDialog, Icon } from "../controls";
import { ServiceCard } from "../services/ServiceCard";
import { statusOf } from "../store/runtime";
import type { ServiceUiStatus } from "../store/state";
import type { Project, ProjectAction, Service } from "../store/types";

const STATE_ORDER: ServiceUiStatus["state"][] = ["crashed", "starting", "running", "stopped"];

/** The project's services by state, in the order crashed, starting, running, stopped; empty groups left out. */
export function stateGroups(services: Service[], statuses: Record<string, ServiceUiStatus>): Service[][] {
  return STATE_ORDER.map((state) => services.filter((s) => statusOf(statuses, s.id).state === state)).filter((g) => g.length > 0);
}

type DialogRequest = { mode: "create"; groupId: string } | { mode: "edit"; action: ProjectAction };
type Confirmation = { type: "action-run" | "action-delete"; action: ProjectAction };

interface OverviewTabProps {
  onNewService: () => void;
  onEditService: (service: Service) => void;
}

export function OverviewTab({ onNewService, onEditService }: OverviewTabProps) {
  const project = useAppStore((s) => s.projects.find((p) => p.id === s.currentProjectId));
  if (!project) return null;
  return <Overview project={project} onNewService={onNewService} onEditService={onEditService} />;
}

function Overview({ project, onNewService, onEditService }: OverviewTabProps & { project: Project }) {
  const app = useApp();
  const allServices = useAppStore((s) => s.services);
  const statuses = useAppStore((s) => s.statuses);
  const [dialog, setDialog] = useState<DialogRequest | null>(null);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const act = () => app.store.getState();

  const services = useMemo(() => allServices.filter((s) => s.project_id === project.id), [allServices, project.id]);
  const groups = stateGroups(services, statuses);
  const run = (action: ProjectAction) => {
    if (action.confirm) setConfirmation({ type: "action-run", action });
    else void act().runAction(action);
  };

  const addService = (
    <button
      type="button"
      onClick={onNewService}
      className="flex min-h-[calc(var(--pad-1)*24)] items-center justify-center gap-1.5 rounded-box border border-dashed border-edge-strong text-body text-fg-dim hover:border-accent-line hover:text-fg"
      data-dashed="make-one"
      {...claimAttributes({ kind: "make-one" })}
    >
      <Icon name="plus" size={3} />
      Add service
    </button>
  );

  return (
    <div className="h-full overflow-y-scroll p-4" data-overview>
      <section className="mb-5" data-section>
        <ActionsArea
          project={project}
          onAdd={(groupId) => setDialog({ mode: "create", groupId })}
          onEdit={(action) => setDialog({ mode: "edit", action })}
          onRun={run}
        />
      </section>
      <section className="flex flex-col gap-3" data-section>
        {groups.length === 0 ? (
          <CardGrid>{addService}</CardGrid>
        ) : (
          groups.map((group, i) => (
            <CardGrid key={statusOf(statuses, group[0].id).state}>
              {group.map((service) => (
                <ServiceCard key={service.id} service={service} onEdit={() => onEditService(service)} />
              ))}
              {i === groups.length - 1 && addService}
            </CardGrid>
          ))
        )}
      </section>

      {dialog && (
        <ActionDialog
          projectId={project.id}
          groupId={dialog.mode === "create" ? dialog.groupId : dialog.action.group_id}
          action={dialog.mode === "edit" ? dialog.action : undefined}
          onClose={() => setDialog(null)}
          onDelete={
            dialog.mode === "edit"
              ? () => {
                  setDialog(null);
                  setConfirmation({ type: "action-delete", action: dialog.action });
                }
              : undefined
          }
        />
      )}
      {confirmation?.type === "action-run" && (
        <ConfirmDialog
          title="Run this action?"
          message={
            `This runs "${confirmation.action.name}": $ ${confirmation.action.command}` +
            (confirmation.action.path ? ` in ${confirmation.action.path}` : "") +
            ". You marked it as needing confirmation, so Quorvane assumes it cannot be undone."
          }
          confirmLabel="Run"
          requireName={confirmation.action.name}
          onConfirm={() => {
            setConfirmation(null);
            void act().runAction(confirmation.action);
          }}
          onCancel={() => setConfirmation(null)}
        />
      )}
      {confirmation?.type === "action-delete" && (
        <ConfirmDialog
          title="Delete action?"
          message={`This deletes "${confirmation.action.name}", which runs: $ ${confirmation.action.command}. Nothing that it has already done is undone.`}
          onConfirm={() => {
            setConfirmation(null);
            act().deleteAction(project.id, confirmation.action.id);
          }}
          onCancel={() => setConfirmation(null)}
        />
      )}
    </div>
  );
}
