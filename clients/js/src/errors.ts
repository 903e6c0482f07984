import { launchAdviceFor } from './codes.js';

export type HelperErrorKind =
  | 'helper-not-found'
  | 'local-network-access-denied'
  | 'local-network-access-pending'
  | 'helper-unreachable'
  | 'launch-failed'
  | 'argument-not-passable'
  | 'task-not-stoppable';

/** Every error of this library; `kind` tells them apart, `message` says what the user can do. */
export class HelperError extends Error {
  readonly kind: HelperErrorKind;

  constructor(kind: HelperErrorKind, message: string, options?: { cause?: unknown }) {
    super(message);
    this.kind = kind;
    this.name = new.target.name;
    if (options && 'cause' in options)
      (this as { cause?: unknown }).cause = options.cause;
  }
}

/**
 * Nothing answered on the ports. The browser does not tell a page why: the helper is not installed
 * or not running, this site is not one the helper serves, or the browser or a firewall blocked the
 * requests (a page cannot tell these apart).
 */
export class HelperNotFound extends HelperError {
  constructor(message = 'The Kestrovia Helper was not found on this computer. Check that it is installed and running, then try again.') {
    super('helper-not-found', message);
  }
}

/** The browser's permission for this site to reach this computer's local network says "denied". */
export class LocalNetworkAccessDenied extends HelperError {
  constructor(message = 'Your browser does not let this site talk to apps on your computer. Allow "local network access" ' +
                        '(or "apps on this device") for this site in the browser\'s site settings, then try again.') {
    super('local-network-access-denied', message);
  }
}

/** The browser is still asking the user whether this site may reach the local network. */
export class LocalNetworkAccessPending extends HelperError {
  constructor(message = 'Your browser is asking whether this site may talk to apps on your computer. Choose "Allow", then try again.') {
    super('local-network-access-pending', message);
  }
}

/** A helper that was found did not answer a request (it ended, or the connection failed). */
export class HelperUnreachable extends HelperError {
  constructor(cause?: unknown) {
    super('helper-unreachable', 'The Kestrovia Helper stopped answering. Check that it is still running, then try again.', { cause });
  }
}

/** The helper answered a launch with a result code other than 0 (`LaunchCode`). */
export class LaunchError extends HelperError {
  /** The helper's result code: one of `LaunchCode`. */
  readonly code: number;
  /** The helper's own text for it. */
  readonly helperMessage: string;

  constructor(code: number, helperMessage: string) {
    super('launch-failed', launchAdviceFor(code));
    this.code = code;
    this.helperMessage = helperMessage;
  }
}

/**
 * An argument that this helper cannot pass as it is: helpers without the repeated "arg" (those
 * before the stop route) split the command line at every space, so an argument may not contain one and
 * may not be empty. Nothing was sent.
 */
export class ArgumentNotPassable extends HelperError {
  readonly index: number;
  readonly argument: string;

  constructor(index: number, argument: string) {
    super('argument-not-passable',
          `Argument ${index + 1} (${JSON.stringify(argument)}) cannot be passed by this version of the Kestrovia Helper: ` +
          'it is empty or contains a space. Update the helper, or leave such arguments out.');
    this.index = index;
    this.argument = argument;
  }
}

/** stop() of a task that the helper cannot end: it has no stop route and the task has no heartbeat. */
export class TaskNotStoppable extends HelperError {
  constructor() {
    super('task-not-stoppable',
          'This version of the Kestrovia Helper cannot end an application that was started without a heartbeat.');
  }
}
