/*
 * Shows a dialog of recommended Ollama models, tells which are installed and downloads others
 * through the Ollama service. tarvikBuildLocalModelsDialog creates the widgets, ties them to a
 * shared LocalModelsState and starts list(), which asks the service for its tags and fills the
 * rows. A Download button calls pull(), which passes the streamed progress lines through
 * tarvikReadOllamaPullLine into the row's state cell. The row number is the common key: row i is
 * model i in tarvikRecommendedLocalModels and button i in downloads. Replies arrive through the
 * event loop with the dialog as context, so their handlers stop with it.
 */
#include "assistant/local_models.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>

#include "assistant/assistant_providers.h"
#include "window/product_pages.h"

namespace tarvik {

// Built once on first use and kept for the life of the program, so the returned reference stays
// valid. The order here is the row order of the table. The tag is compared with the service's
// names and sent to it, so it must be spelled exactly as Ollama has it.
const QList<LocalModel>& tarvikRecommendedLocalModels()
{
    static const QList<LocalModel> models = {
        {QStringLiteral("Qwen 3 (4B)"), QStringLiteral("qwen3:4b"), QStringLiteral("~2.6 GB"),
         QStringLiteral("Strong general reasoning, and the best all-round choice of the five.")},
        {QStringLiteral("Phi-4 Mini (3.8B)"), QStringLiteral("phi4-mini:3.8b"), QStringLiteral("~2.5 GB"),
         QStringLiteral("Small and quick, and unusually good at following instructions.")},
        {QStringLiteral("Llama 3.2 (3B)"), QStringLiteral("llama3.2:3b"), QStringLiteral("~2.0 GB"),
         QStringLiteral("Fast general assistant. A sensible default if memory is tight.")},
        {QStringLiteral("Qwen 2.5 Coder (3B)"), QStringLiteral("qwen2.5-coder:3b"), QStringLiteral("~1.9 GB"),
         QStringLiteral("Code and structured text, useful for script-style requests.")},
        {QStringLiteral("DeepSeek-R1 (1.5B)"), QStringLiteral("deepseek-r1:1.5b"), QStringLiteral("~1.1 GB"),
         QStringLiteral("The smallest of the five and the least reliable for the assistant: it reasons out loud and "
                        "can repeat the question instead of answering. Use it to try TarvikAI out, not for real "
                        "planning.")},
    };
    return models;
}

// Malformed JSON, a missing "models" or an entry without a name does not raise an error: Qt
// returns empty values at each step. A body that cannot be read therefore gives an empty list, the
// same as a service with no models.
QStringList tarvikOllamaInstalledTags(const QByteArray& body)
{
    QStringList tags;
    for (const QJsonValue& model : QJsonDocument::fromJson(body).object().value(QLatin1String("models")).toArray()) {
        const QString name = model.toObject().value(QLatin1String("name")).toString();
        if (!name.isEmpty())
            tags.append(name);
    }
    return tags;
}

// With 3 of 5 installed the text ends in the hint to choose Download; with 5 of 5 it says that all
// are ready.
QString tarvikOllamaListedStatus(int installed, int total)
{
    return QStringLiteral("%1 of %2 recommended models are installed. %3")
        .arg(installed)
        .arg(total)
        .arg(installed == total ? QStringLiteral("All are ready to use.")
                                : QStringLiteral("Choose Download for the ones you want."));
}

// Returns true when the line carried news, either a failure in error or a progress text in state,
// and leaves the other one untouched. Blank lines, broken JSON and objects with neither key return
// false, so the caller can skip them.
bool tarvikReadOllamaPullLine(const QByteArray& line, QString& state, QString& error)
{
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject())
        return false;
    const QJsonObject object = document.object();
    const QString failure = object.value(QLatin1String("error")).toString();
    // Tested before the status, so a line with both keys counts as a failure.
    if (!failure.isEmpty()) {
        error = failure;
        return true;
    }
    const QString status = object.value(QLatin1String("status")).toString();
    if (status.isEmpty())
        return false;
    const double total = object.value(QLatin1String("total")).toDouble(0.0);
    const double completed = object.value(QLatin1String("completed")).toDouble(0.0);
    // A total of 200 with 50 completed adds " - 25%" to the status. The cast cuts off the
    // fraction, so 199 of 200 shows 99% and not 100%. Steps without a total show the bare status,
    // which also avoids dividing by zero.
    state = total > 0 ? QStringLiteral("%1 - %2%").arg(status).arg(static_cast<qint64>(completed * 100.0 / total))
                      : status;
    return true;
}

// A value stored in the settings takes the place of the built-in page. modelPage builds on the
// result, so such an override moves the model pages too.
QString tarvikOllamaDownloadPage()
{
    return QSettings(QStringLiteral("Morthane"), QStringLiteral("Tarvik"))
        .value(QStringLiteral("tarvikAI/ollamaDownloadPage"), QStringLiteral("https://ollama.com/download/linux"))
        .toString();
}

namespace {

// Keeps the scheme and host of the download page and replaces its path, so the tag qwen3:4b leads
// to the path /library/qwen3:4b.
QString modelPage(const QString& tag)
{
    QUrl page(tarvikOllamaDownloadPage());
    page.setPath(QStringLiteral("/library/") + tag);
    return page.toString();
}

// Shared by the dialog's click handlers, which keep it alive through their shared_ptr. The reply
// handlers in list() and pull() hold a bare this instead. They depend on the dialog being their
// context object, so that they are disconnected when it is destroyed.
struct LocalModelsState {
    QDialog* dialog = nullptr;
    QNetworkAccessManager* network = nullptr;
    std::function<void()> onChange;
    QLabel* status = nullptr;
    QTableWidget* table = nullptr;
    QPushButton* installOllama = nullptr;
    QList<QPushButton*> downloads;

    // Needs the item in column 3 to exist already; the dialog builder creates one for each row
    // before it starts list().
    void setState(int row, const QString& text)
    {
        table->item(row, 3)->setText(text);
    }
    // Gives an empty URL when no base address can be had. The request made with it then fails and
    // is reported through the same path as a service that does not answer.
    QUrl address(const QString& path) const
    {
        QUrl base;
        QString error;
        if (!tarvikAIOllamaBase(base, error))
            return {};
        base.setPath(path);
        return base;
    }
    void list();
    void pull(int row);
};

void LocalModelsState::list()
{
    QNetworkRequest request(address(QStringLiteral("/api/tags")));
    // In milliseconds. Without a limit, a service that accepts the connection but does not answer
    // would leave the rows at "Checking...".
    request.setTransferTimeout(4000);
    QNetworkReply* reply = network->get(request);
    QObject::connect(reply, &QNetworkReply::finished, dialog, [this, reply] {
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        const bool failed = reply->error() != QNetworkReply::NoError;
        // Set on every answer, so the button goes away again once a Refresh reaches the service.
        installOllama->setVisible(failed);
        if (failed) {
            status->setText(QStringLiteral(
                "Ollama is not running, or is not installed. Nothing can be downloaded until it is available: press "
                "Install Ollama for how to install it, or start Ollama and press Refresh."));
            for (int row = 0; row < table->rowCount(); ++row)
                setState(row, QStringLiteral("Ollama unavailable"));
            return;
        }
        const QStringList tags = tarvikOllamaInstalledTags(body);
        int installed = 0;
        for (int row = 0; row < table->rowCount(); ++row) {
            // The whole tag must match, size part included: another size of the same model does
            // not count as installed.
            const bool has = tags.contains(tarvikRecommendedLocalModels().at(row).tag, Qt::CaseSensitive);
            installed += has ? 1 : 0;
            setState(row, has ? QStringLiteral("Installed") : QStringLiteral("Not installed"));
            downloads.at(row)->setText(has ? QStringLiteral("Installed") : QStringLiteral("Download"));
            downloads.at(row)->setEnabled(!has);
        }
        status->setText(tarvikOllamaListedStatus(installed, table->rowCount()));
    });
}

// Downloads one model and follows the service's stream of JSON lines, one object to a line. The
// button is disabled first, so a second click cannot start the same pull again.
void LocalModelsState::pull(int row)
{
    downloads.at(row)->setEnabled(false);
    setState(row, QStringLiteral("Starting..."));
    QNetworkRequest request(address(QStringLiteral("/api/pull")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // One hour, counted while no data moves and not over the whole download, so a large model on a
    // slow line is not cut off while bytes still arrive.
    request.setTransferTimeout(3600000);
    QJsonObject body;
    body.insert(QStringLiteral("model"), tarvikRecommendedLocalModels().at(row).tag);
    body.insert(QStringLiteral("stream"), true);
    // QJsonObject orders its keys, and "model" sorts before "stream".
    QNetworkReply* reply = network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // Held in shared pointers because both handlers below need them after this method has
    // returned.
    auto buffer = std::make_shared<QByteArray>();
    auto failure = std::make_shared<QString>();
    auto success = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::readyRead, dialog, [this, row, reply, buffer, failure, success] {
        buffer->append(reply->readAll());
        // Network chunks do not end where lines end. If one chunk stops at {"status":"suc and the
        // next brings the rest, the first part waits in the buffer until its newline arrives. The
        // loop also handles several lines in one chunk.
        for (qsizetype end = buffer->indexOf('\n'); end >= 0; end = buffer->indexOf('\n')) {
            const QByteArray line = buffer->left(end);
            buffer->remove(0, end + 1);
            QString state;
            // Once an error has been read, later lines are skipped, so a following status can
            // neither cover it nor set success.
            if (!tarvikReadOllamaPullLine(line, state, *failure) || !failure->isEmpty())
                continue;
            *success = state == QLatin1String("success");
            setState(row, state);
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, dialog, [this, row, reply, buffer, failure, success] {
        reply->deleteLater();
        buffer->clear();
        // A pull is installed only when the service said so: a line carrying
        // an error, or a stream that stopped before "success", is a failure
        // even when the HTTP exchange itself ended cleanly.
        QString why = reply->error() != QNetworkReply::NoError ? reply->errorString() : *failure;
        // A transport error or a reported failure comes first; this reason is used when neither
        // gave one.
        if (why.isEmpty() && !*success)
            why = QStringLiteral("the download ended before Ollama reported success");
        if (!why.isEmpty()) {
            // Cut to 80 characters to keep the table cell short. The button is enabled again so
            // that the user can retry, while after a success it stays disabled.
            setState(row, QStringLiteral("Failed: ") + why.left(80));
            downloads.at(row)->setEnabled(true);
            return;
        }
        setState(row, QStringLiteral("Installed"));
        downloads.at(row)->setText(QStringLiteral("Installed"));
        // Called after a successful pull and not after a failed one, so the opener can refresh its
        // own model list.
        if (onChange)
            onChange();
    });
}

} // namespace

// The caller owns the returned dialog, and network must outlive the requests made through it. The
// first list() is already under way on return, but its answer needs a running event loop.
QDialog* tarvikBuildLocalModelsDialog(QWidget* parent, QNetworkAccessManager* network, std::function<void()> onChange)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("TarvikLocalModelsDialog"));
    dialog->setWindowTitle(QStringLiteral("TarvikAI | Local models"));
    dialog->resize(760, 470);
    auto state = std::make_shared<LocalModelsState>();
    state->dialog = dialog;
    state->network = network;
    state->onChange = std::move(onChange);
    auto* layout = new QVBoxLayout(dialog);
    auto* intro = new QLabel(
        QStringLiteral("Small models that fit an ordinary workstation and are good at planning tool runs. They are "
                       "downloaded into the local model store on this PC and run offline; Tarvik does not bundle "
                       "them. Expect roughly 1 to 3 GB per model, and about 6 GB of free memory while one is loaded. "
                       "Remove one later with: ollama rm <tag>"),
        dialog);
    intro->setWordWrap(true);
    intro->setTextFormat(Qt::PlainText);
    layout->addWidget(intro);
    state->status = new QLabel(QStringLiteral("Checking your local models..."), dialog);
    state->status->setWordWrap(true);
    state->status->setStyleSheet(QStringLiteral("color:#9fa8b2;"));
    layout->addWidget(state->status);

    const QList<LocalModel>& models = tarvikRecommendedLocalModels();
    state->table = new QTableWidget(static_cast<int>(models.size()), 6, dialog);
    QTableWidget* table = state->table;
    table->setObjectName(QStringLiteral("TarvikLocalModelsTable"));
    table->setHorizontalHeaderLabels({QStringLiteral("Model"), QStringLiteral("Ollama tag"), QStringLiteral("Download"),
                                      QStringLiteral("State"), QString(), QStringLiteral("Website")});
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    // The state column takes the spare width, since progress and failure texts vary in length; the
    // others fit their content.
    for (int column = 0; column < 6; ++column)
        table->horizontalHeader()->setSectionResizeMode(column, column == 3 ? QHeaderView::Stretch
                                                                            : QHeaderView::ResizeToContents);
    for (int row = 0; row < models.size(); ++row) {
        const LocalModel& model = models.at(row);
        table->setItem(row, 0, new QTableWidgetItem(model.name));
        table->setItem(row, 1, new QTableWidgetItem(model.tag));
        // The size and state cells carry the model's note as a tooltip, as the Download button
        // does, because the table has no column for it.
        for (int column : {2, 3}) {
            auto* item = new QTableWidgetItem(column == 2 ? model.size : QStringLiteral("Checking..."));
            item->setToolTip(model.note);
            table->setItem(row, column, item);
        }
        auto* download = new QPushButton(QStringLiteral("Download"), table);
        download->setToolTip(model.note);
        table->setCellWidget(row, 4, download);
        // Appended in row order, which is what lets list() and pull() find a row's button by its
        // index.
        state->downloads.append(download);
        QObject::connect(download, &QPushButton::clicked, dialog, [state, row] { state->pull(row); });
        const QString page = modelPage(model.tag);
        auto* website = new QPushButton(QStringLiteral("Model page"), table);
        website->setToolTip(QStringLiteral("Open ") + page);
        table->setCellWidget(row, 5, website);
        QObject::connect(website, &QPushButton::clicked, dialog, [page] { tarvikOpenUrlWithDesktop(QUrl(page)); });
    }
    layout->addWidget(table, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    auto* refresh = buttons->addButton(QStringLiteral("Refresh"), QDialogButtonBox::ActionRole);
    state->installOllama = buttons->addButton(QStringLiteral("Install Ollama"), QDialogButtonBox::ActionRole);
    state->installOllama->setObjectName(QStringLiteral("TarvikInstallOllama"));
    state->installOllama->hide();
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    QObject::connect(refresh, &QPushButton::clicked, dialog, [state] { state->list(); });
    QObject::connect(state->installOllama, &QPushButton::clicked, dialog, [state] {
        // The vendor's Linux install is a script piped to a shell: nothing
        // this program could check before running it. The user installs it.
        const QString page = tarvikOllamaDownloadPage();
        state->status->setText(QStringLiteral("Install Ollama with your system's package tools or from ") + page +
                               QStringLiteral(" (opened in your web browser), start it, then press Refresh."));
        tarvikOpenUrlWithDesktop(QUrl(page));
    });
    // Comes last because list() works on the status label, the table rows, the download buttons
    // and the install button, all of which must exist by then.
    state->list();
    return dialog;
}

// Blocks until the dialog is closed; exec() runs the event loop that delivers the replies. Without
// a network manager nothing is shown.
void tarvikLocalModelsDialog(QWidget* parent, QNetworkAccessManager* network, std::function<void()> onChange)
{
    if (!network)
        return;
    // Deletes the dialog on return even though it may have a parent. A pull still running at that
    // moment has lost its handlers, so neither its row nor onChange hears of the end.
    std::unique_ptr<QDialog> dialog(tarvikBuildLocalModelsDialog(parent, network, std::move(onChange)));
    dialog->exec();
}

} // namespace tarvik
