// The helper's result codes, as its answers carry them.

/** Result codes of a launch (`LaunchError.code`). */
export const LaunchCode = {
  Started: 0,
  /** The manifest URL is missing or not an http(s) URL. */
  InvalidManifestUrl: 1000,
  /** The task id cannot name a file (it has `/`, `\`, `:` or is too long). */
  InvalidTaskId: 1001,
  /** The arguments break the helper's rules: both `cla` and `arg`, more than 256, one over 1023 bytes. */
  InvalidArguments: 1002,
  /** The manifest could not be downloaded (or the download timed out). */
  ManifestDownloadFailed: 2001,
  /** The package could not be downloaded (or the download timed out). */
  PackageDownloadFailed: 2002,
  /** The package's folder could not be prepared (disk full, unpacking failed). */
  PackageFolderFailed: 2003,
  /** The manifest is no launch manifest the helper can read. */
  ManifestUnreadable: 5000,
  /** The manifest names no such application, or none for this platform. */
  UnknownApplication: 6000,
  /** The package's signature does not verify against the maker's key. */
  SignatureInvalid: 7000,
  /** All 32 task slots are taken. */
  NoFreeTaskSlot: 8000,
  /** The helper is already busy with five launches (its HTTP answer 429). */
  TooManyLaunches: 429,
} as const;
export type LaunchCode = (typeof LaunchCode)[keyof typeof LaunchCode];

/** Result codes of heartbeats and task answers. */
export const TaskCode = {
  Alive: 0,
  /** The task has ended. */
  Ended: 1000,
  /** The helper knows no task of that id (never started, or forgotten after its end). */
  Unknown: 2000,
} as const;
export type TaskCode = (typeof TaskCode)[keyof typeof TaskCode];

const launchAdvice: Record<number, string> = {
  [LaunchCode.InvalidManifestUrl]: 'The page asked for an application without a valid address; the web site has to be fixed.',
  [LaunchCode.InvalidTaskId]: 'The page gave the task a name that cannot be used; the web site has to be fixed.',
  [LaunchCode.InvalidArguments]:
    'The page gave the application arguments the helper cannot pass (too many, or one too long); the web site has to be fixed.',
  [LaunchCode.ManifestDownloadFailed]:
    'The helper could not download the application\'s description. Check the internet connection and try again.',
  [LaunchCode.PackageDownloadFailed]:
    'The helper could not download the application. Check the internet connection and try again.',
  [LaunchCode.PackageFolderFailed]:
    'The helper could not unpack the application. Check that the disk is not full and try again.',
  [LaunchCode.ManifestUnreadable]: 'The application\'s description could not be read; the web site has to be fixed.',
  [LaunchCode.UnknownApplication]: 'This application is not available for this computer.',
  [LaunchCode.SignatureInvalid]:
    'The downloaded application is not signed by its maker, so it was not started. Try again later or tell the web site\'s maker.',
  [LaunchCode.NoFreeTaskSlot]: 'Too many applications are running through the helper. Close one and try again.',
  [LaunchCode.TooManyLaunches]: 'The helper is busy starting other applications. Try again in a moment.',
};

/** What a user can do about a launch's result code, in words for the user. */
export function launchAdviceFor(code: number): string {
  return launchAdvice[code] ?? `The helper could not start the application (code ${code}).`;
}
