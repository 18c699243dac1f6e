// The view of a project's active tab: the overview, a runner's terminal, or a service's or an
// action's log. Runner and log views are keyed by tab, so a switch mounts a fresh terminal.
import { useAppStore } from "../appContext";
import { LogTab } from "../logs/LogTab";
import { OverviewTab } from "../overview/OverviewTab";
import { RunnerView } from "../runners/RunnerView";
import type { ServicePrefill } from "../services/ServiceDialog";
import { OVERVIEW } from "../store/state";
import { activeTabOfView, RUNNER_PREFIX } from "../store/tabs";
import type { Service } from "../store/types";

interface TabContentProps {
  onNewService: (prefill?: ServicePrefill) => void;
  onEditService: (service: Service) => void;
}

const NO_SERVICES: Service[] = [];

export function TabContent({ onNewService, onEditService }: TabContentProps) {
  const tab = useAppStore(activeTabOfView);
  const projectId = useAppStore((s) => s.currentProjectId);
  const all = useAppStore((s) => s.services);
  if (tab === OVERVIEW) return <OverviewTab onNewService={() => onNewService()} onEditService={onEditService} />;
  if (tab.startsWith(RUNNER_PREFIX)) {
    const services = projectId === null ? NO_SERVICES : all.filter((s) => s.project_id === projectId);
    return <RunnerView key={tab} id={tab} services={services} onAddService={onNewService} />;
  }
  return <LogTab key={tab} id={tab} onEditService={onEditService} />;
}
