export { LaunchCode, TaskCode, launchAdviceFor } from './codes.js';
export {
  ArgumentNotPassable, HelperError, HelperNotFound, HelperUnreachable, LaunchError, LocalNetworkAccessDenied,
  LocalNetworkAccessPending, TaskNotStoppable,
} from './errors.js';
export type { HelperErrorKind } from './errors.js';
export { Helper, defaultPorts, findHelper } from './helper.js';
export type { FindHelperOptions, HelperVersion, LaunchOptions } from './helper.js';
export { localNetworkAccessState } from './permission.js';
export type { LocalNetworkAccessState } from './permission.js';
export { Task, TaskErrorEvent, TaskOutputEvent, TaskStateEvent } from './task.js';
export type { LaunchProgress, PendingLaunch, TaskEnd, TaskOptions, TaskState, TaskStatus } from './task.js';
export { setClientName } from './transport.js';
export { clientVersion } from './version.js';
