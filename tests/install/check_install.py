"""Installs the project into a temporary prefix and builds the README's C
example against the installed files only: once with pkg-config, once from a
CMake project that finds the package (shared and static targets)."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def readme_block(readme, language, after):
    """The first ```language block that follows the heading `after`."""
    text = readme[readme.index(after):]
    return re.search(r"```" + language + r"\n(.*?)```", text, re.S).group(1)


def run(args, **kwargs):
    r = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(args), r.stdout, r.stderr))
    return r


def check_picture(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"\x89PNG\r\n\x1a\n") or len(data) < 60:
        sys.exit("%s is not a PNG" % path)


def ensure_pkg_config():
    """pkg-config is a build tool every distribution packages; fetch it once
    from the system's package manager when the machine lacks it."""
    if shutil.which("pkg-config"):
        return
    if shutil.which("apt-get") and os.geteuid() == 0:
        subprocess.run(["apt-get", "install", "-y", "-q", "pkg-config"], capture_output=True)
    if not shutil.which("pkg-config"):
        sys.exit("pkg-config is needed (apt-get install pkg-config)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--cc", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--cmake", required=True)
    a = parser.parse_args()
    with open(os.path.join(a.source, "README.md")) as f:
        readme = f.read()
    program = readme_block(readme, "c", "## From C")
    project = readme_block(readme, "cmake", "## Installing")

    work = tempfile.mkdtemp(prefix="zek-install-")
    try:
        prefix = os.path.join(work, "prefix")
        run([a.cmake, "--install", a.build, "--prefix", prefix])
        libdir = None
        for root, _, files in os.walk(prefix):
            if "libzek_full_renderer.so" in files:
                libdir = root
        if libdir is None:
            sys.exit("no shared library installed")
        # The versioned shared library, its soname link and the static library.
        soname = run(["objdump", "-p", os.path.join(libdir, "libzek_full_renderer.so")]).stdout
        if "SONAME               libzek_full_renderer.so.1" not in soname:
            sys.exit("soname is not libzek_full_renderer.so.1:\n" + soname)
        for name in ("libzek_full_renderer.so.1", "libzek_full_renderer.a",
                     "pkgconfig/zek_full_renderer.pc",
                     "cmake/zek_full_renderer/zek_full_renderer-config.cmake"):
            if not os.path.exists(os.path.join(libdir, name)):
                sys.exit("not installed: " + name)
        for name in ("include/zek_full_renderer.h", "bin/zek", "share/man/man1/zek.1"):
            if not os.path.exists(os.path.join(prefix, name)):
                sys.exit("not installed: " + name)
        version = run([os.path.join(prefix, "bin", "zek"), "--version"]).stdout
        if not version:
            sys.exit("the installed tool prints no version")

        # With pkg-config, as the README shows it.
        ensure_pkg_config()
        app = os.path.join(work, "pkgconfig")
        os.mkdir(app)
        with open(os.path.join(app, "picture.c"), "w") as f:
            f.write(program)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "zek_full_renderer"], env=env).stdout.split()
        run([a.cc, "-std=c99", "-Wall", "-Werror", "picture.c", *flags, "-o", "picture"], cwd=app)
        run(["./picture"], cwd=app, env=dict(os.environ, LD_LIBRARY_PATH=libdir))
        check_picture(os.path.join(app, "picture.png"))
        # Static, with the private libraries pkg-config names for it.
        flags = run(["pkg-config", "--static", "--cflags", "--libs", "zek_full_renderer"],
                    env=env).stdout.split()
        run([a.cc, "-std=c99", "picture.c", "-Wl,-Bstatic", "-lzek_full_renderer", "-Wl,-Bdynamic",
             *[x for x in flags if x != "-lzek_full_renderer"], "-o", "picture_static"], cwd=app)
        os.remove(os.path.join(app, "picture.png"))
        run(["./picture_static"], cwd=app, env={k: v for k, v in os.environ.items()
                                                if k != "LD_LIBRARY_PATH"})
        check_picture(os.path.join(app, "picture.png"))

        # With find_package, from the README's CMakeLists.txt, plus the static target.
        app = os.path.join(work, "cmake")
        os.mkdir(app)
        with open(os.path.join(app, "picture.c"), "w") as f:
            f.write(program)
        with open(os.path.join(app, "CMakeLists.txt"), "w") as f:
            f.write(project)
            f.write("enable_language(CXX)\n"
                    "add_executable(picture_static picture.c)\n"
                    "target_link_libraries(picture_static PRIVATE zek::zek_full_renderer_static)\n")
        run([a.cmake, "-S", app, "-B", os.path.join(app, "build"), "-DCMAKE_PREFIX_PATH=" + prefix,
             "-DCMAKE_C_COMPILER=" + a.cc, "-DCMAKE_CXX_COMPILER=" + a.cxx])
        run([a.cmake, "--build", os.path.join(app, "build")])
        for exe in ("picture", "picture_static"):
            run([os.path.join(app, "build", exe)], cwd=app)
            check_picture(os.path.join(app, "picture.png"))
            os.remove(os.path.join(app, "picture.png"))
    finally:
        shutil.rmtree(work)
    print("installed library builds and runs the README example")


if __name__ == "__main__":
    main()
