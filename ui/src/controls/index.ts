// The shared kit every view is built from.
export { ACTION_ICONS, DEFAULT_ACTION_ICON, Icon, ICONS, isIconName, ProgressRing, ringDash, type IconName } from "./icons";
export {
  CHANGES_HERE,
  CHANGES_VIEW,
  chipButton,
  choiceButton,
  chromeButton,
  claimAttributes,
  crashChipButton,
  dangerButton,
  fieldClass,
  fieldLabel,
  iconButton,
  leadButton,
  primaryButton,
  quietButton,
  secondaryButton,
  SURFACES,
  type ChromeRung,
  type Claim,
  type Surface,
} from "./surfaces";
export { DropDown, type DropDownOption } from "./DropDown";
export { MenuHeading, MenuItem, MenuScroll, MenuSeparator, PopoverMenu, usePressOutside } from "./PopoverMenu";
export { Checkbox, SegmentedControl } from "./choices";
export { FieldTitle, HelpTip, placeTip, SectionTitle } from "./HelpTip";
export { DialogFrame, focusableIn, type DialogWidth } from "./DialogFrame";
export { ConfirmDialog } from "./ConfirmDialog";
export { Toolbar, ToolbarButton } from "./Toolbar";
export { CardGrid, DisclosureButton, SectionHeader, TileGrid } from "./layout";
export { columnGap, innerWidth, observeResize, useClientWidth, widthOf } from "./measure";
export { AdoptedTag, CpuTrendBand, STATE_STYLES, StateGlyph, StateLine, StateWord, stateColour, type ServiceState } from "./badges";
export { createContrastChecker, type ContrastChecker } from "./contrast";
export { formatCpu, formatMemory, sumMetrics, trendBand } from "./figures";
