# Valtorine install script, run as root by the installer: pkexec bash <run_dir>/valtorine-install.sh
# The installer fills in the package words and the mode before writing it out.
# Only the four checks below end it with 99; other failures are shown and passed over.
SCRIPT_PATH=${BASH_SOURCE[0]}
RUN_DIR=${SCRIPT_PATH%/*}
[ "$RUN_DIR" = "$SCRIPT_PATH" ] && RUN_DIR=.
[ -n "$RUN_DIR" ] || RUN_DIR=/
LOG_FILE="$RUN_DIR/valtorine-setup-install.log"
EXTRACT_DIR="$RUN_DIR/vt-extract"

exec > >(tee "$LOG_FILE") 2>&1

export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export DEBIAN_FRONTEND=noninteractive

yn() { if "$@"; then echo Y; else echo N; fi; }
yes_no() { if "$@"; then echo YES; else echo NO; fi; }
has_kysec() { command -v kysec_netctl >/dev/null 2>&1; }

echo "[SETUP] === 安装开始 ==="
printf '%s' "[SETUP] deb 文件:"
printf ' %s' __DEBS__
printf '\n'
ls -la -- __DEBS__ 2>&1 | sed 's/^/  /'

KARE_MODE=0
if [ -e /run/ostree-booted ]; then
  KARE_MODE=1
elif [ -d /opt/kare-applications ]; then
  KARE_MODE=1
elif has_kysec; then
  KARE_MODE=1
elif dpkg -l 2>/dev/null | grep -qE 'valtorine-(gateway|next).*kare_shadow'; then
  KARE_MODE=1
fi
echo "[SETUP] KARE_MODE=$KARE_MODE"
echo "[SETUP] KARE 条件: ostree=$(yn test -e /run/ostree-booted) kare-app-dir=$(yn test -d /opt/kare-applications) kysec_netctl=$(yn has_kysec)"

if [ "$KARE_MODE" = "1" ]; then
  echo "[SETUP] === 麒麟 KARE 分支：dpkg-deb -x 解压覆盖 /opt ==="
  echo "[SETUP] 保留旧 kare_shadow 注册（作为系统级信任凭证）"
  # Full paths only: the bare product word would also match this script's own tee and the installer.
  pkill -9 -f /opt/valtorine-gateway/launcher 2>/dev/null
  pkill -9 -f /opt/valtorine-next/valtorine-next 2>/dev/null
  pkill -9 -f /opt/valtorine-gateway/valtorine 2>/dev/null
  sleep 1
  rm -rf -- "$EXTRACT_DIR"
  mkdir -p -- "$EXTRACT_DIR"
  # Everything is unpacked before anything under /opt is touched.
  for deb in __DEBS__; do
    echo "[SETUP][KARE] dpkg-deb -x $deb $EXTRACT_DIR"
    if ! dpkg-deb -x "$deb" "$EXTRACT_DIR"; then
      echo "VERIFY_FAIL: dpkg-deb -x 失败"
      exit 99
    fi
  done
  echo "[SETUP][KARE] 先删旧 /opt/valtorine-{gateway,next,node}"
  # sed rather than head: rm must not die of a closed pipe halfway through.
  rm -rf /opt/valtorine-gateway /opt/valtorine-next /opt/valtorine-node 2>&1 | sed -n '1,5p'
  echo "[SETUP][KARE] 覆盖拷贝到 /opt"
  if ! cp -af -- "$EXTRACT_DIR/opt/." /opt/; then
    echo "VERIFY_FAIL: cp 到 /opt 失败"
    exit 99
  fi
  sync
  # An overlay /opt can swallow the copy without an error; compare what landed.
  for rel in opt/valtorine-gateway/launcher opt/valtorine-next/valtorine-next; do
    if [ ! -f "$EXTRACT_DIR/$rel" ] || [ -L "$EXTRACT_DIR/$rel" ]; then
      continue
    fi
    src_size=$(stat -c %s "$EXTRACT_DIR/$rel" 2>/dev/null || echo 0)
    dst_size=$(stat -c %s "/$rel" 2>/dev/null || echo 0)
    echo "[SETUP][KARE-VERIFY] $rel  src=$src_size dst=$dst_size"
    if [ "$src_size" != "$dst_size" ] || [ "$dst_size" = "0" ]; then
      echo "VERIFY_FAIL: KARE overlay 未写入 $rel (src=$src_size dst=$dst_size)"
      echo "  overlay info:"
      mount | grep -E 'overlay.*/opt' | head -n 3
      exit 99
    fi
  done
  rm -rf -- "$EXTRACT_DIR"
  chmod +x /opt/valtorine-gateway/launcher 2>/dev/null
  chmod +x /opt/valtorine-next/valtorine-next 2>/dev/null
  chmod +x /opt/valtorine-next/node/bin/node 2>/dev/null
  chmod +x /opt/valtorine-next/node/bin/npm 2>/dev/null
  chmod +x /opt/valtorine-next/node/bin/npx 2>/dev/null
else
  echo "[SETUP] === 标准分支：dpkg -i 安装 ==="
  echo "[SETUP] dpkg lock 状态:"
  fuser /var/lib/dpkg/lock-frontend || echo "  (未占用)"
  # Maintainer scripts left hanging by an earlier run would hold the lock forever. Only dpkg's own
  # are meant: the bare words would also match this script, its tee or pkexec when a path holds them.
  pkill -9 -f '(^| )/var/lib/dpkg/info/[^/ ]+\.(prerm|postinst)( |$)' 2>/dev/null
  dpkg --configure -a
  echo "[SETUP] 调用 apt-get install..."
  apt-get install -y --reinstall --allow-downgrades __DEBS__
  apt_status=$?
  echo "[SETUP] apt-get exit=$apt_status"
  if [ "$apt_status" -ne 0 ]; then
    echo "[SETUP][fallback] apt-get 失败，尝试 dpkg -i + apt-get -fy"
    dpkg -i __DEBS__
    echo "[SETUP] dpkg -i exit=$?"
    apt-get install -y -f
  fi
fi

echo ""
# Registered here so that the administrator password is asked for only once.
if has_kysec; then
  echo "[SETUP][kysec] 注册网络白名单"
  kysec_netctl --set -a /opt/valtorine-gateway/node/bin/node -s allow -n larkspin-gateway-node -t server 2>/dev/null
  kysec_netctl --set -a /opt/valtorine-gateway/launcher -s allow -n larkspin-launcher -t server 2>/dev/null
  kysec_netctl --set -a /opt/valtorine-next/valtorine-next -s allow -n valtorine-next -t server 2>/dev/null
  echo "[SETUP][kysec] 完成"
fi

echo ""
echo "[SETUP] === 验证阶段 ==="
echo "[SETUP] 安装模式: __MODE__"
echo "[SETUP] /opt/valtorine-next/ 存在: $(yes_no test -d /opt/valtorine-next)"
echo "[SETUP] valtorine-next 存在: $(yes_no test -x /opt/valtorine-next/valtorine-next)"
echo "[SETUP] /opt/valtorine-gateway/ 存在: $(yes_no test -d /opt/valtorine-gateway)"
echo "[SETUP] launcher 存在: $(yes_no test -x /opt/valtorine-gateway/launcher)"
if [ ! -x /opt/valtorine-gateway/launcher ]; then
  echo "VERIFY_FAIL: /opt/valtorine-gateway/launcher 不存在或不可执行"
  if [ "$KARE_MODE" = "1" ]; then
    echo "KARE 分支覆盖后仍未就位，请检查 deb 包是否位于 /opt/valtorine-gateway/launcher"
  else
    echo "可能原因: deb 路径不可达、dpkg lock 被占用、依赖缺失、glibc 不兼容"
  fi
  echo "日志已写入: $LOG_FILE"
  exit 99
fi
echo "VERIFY_OK: deb 模式 - /opt/valtorine-gateway/launcher 已就位"
exit 0
